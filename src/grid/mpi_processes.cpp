#include "grid/mpi_processes.hpp"

#include <mpi.h>

#include <climits>
#include <stdexcept>

namespace dendrite {

MpiProcesses::MpiProcesses() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

void MpiProcesses::exchange_with_neighbours(const double* to_lower, double* from_lower, const double* to_upper,
                                            double* from_upper, std::size_t count) {
  // A layer of the largest box, 2048^2 doubles, fits an int count.
  if (count > static_cast<std::size_t>(INT_MAX)) throw std::length_error("a layer too large to send in one message");
  const int n = static_cast<int>(count);
  const int lower = rank_ > 0 ? rank_ - 1 : MPI_PROC_NULL;
  const int upper = rank_ + 1 < size_ ? rank_ + 1 : MPI_PROC_NULL;
  MPI_Request requests[4];
  int pending = 0;
  constexpr int kUpward = 1, kDownward = 2;  // tags: the direction a layer travels
  if (from_lower && lower != MPI_PROC_NULL)
    MPI_Irecv(from_lower, n, MPI_DOUBLE, lower, kUpward, MPI_COMM_WORLD, &requests[pending++]);
  if (from_upper && upper != MPI_PROC_NULL)
    MPI_Irecv(from_upper, n, MPI_DOUBLE, upper, kDownward, MPI_COMM_WORLD, &requests[pending++]);
  if (to_lower && lower != MPI_PROC_NULL)
    MPI_Isend(to_lower, n, MPI_DOUBLE, lower, kDownward, MPI_COMM_WORLD, &requests[pending++]);
  if (to_upper && upper != MPI_PROC_NULL)
    MPI_Isend(to_upper, n, MPI_DOUBLE, upper, kUpward, MPI_COMM_WORLD, &requests[pending++]);
  MPI_Waitall(pending, requests, MPI_STATUSES_IGNORE);
}

}  // namespace dendrite

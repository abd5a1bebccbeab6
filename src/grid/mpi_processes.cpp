/*
 * Carries layers of doubles between neighbouring ranks, and values between process 0 and the
 * others, over MPI_COMM_WORLD. The rank and size read once in the constructor decide who has a
 * neighbour and who acts as the root. Exchanges begun add their requests to one shared list, which
 * finish_exchanges waits on and empties; the blocking exchange is simply the two in turn. Direct
 * messages use tags of their own, so that they cannot be taken for a layer still under way.
 */
#include "grid/mpi_processes.hpp"

#include <mpi.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace dendrite {

MpiProcesses::MpiProcesses() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

namespace {

// A message's length as MPI counts it: a layer of the largest box, 2048^2
// doubles, fits.
int message_count(std::size_t count) {
  // MPI takes lengths as int, so a longer count is refused here rather than cut short by the cast.
  if (count > static_cast<std::size_t>(INT_MAX)) throw std::length_error("a message too long for one MPI call");
  return static_cast<int>(count);
}

constexpr int kToFirst = 3;    // the tag of the values sent to process 0
constexpr int kFromFirst = 4;  // and of those process 0 sends

}  // namespace

void MpiProcesses::exchange_with_neighbours(const double* to_lower, double* from_lower, const double* to_upper,
                                            double* from_upper, std::size_t count) {
  begin_exchange_with_neighbours(to_lower, from_lower, to_upper, from_upper, count);
  finish_exchanges();
}

void MpiProcesses::begin_exchange_with_neighbours(const double* to_lower, double* from_lower,
                                                  const double* to_upper, double* from_upper, std::size_t count) {
  const int n = message_count(count);
  // The processes form a line, not a ring: of three, rank 0 has no lower neighbour, rank 1 has 0
  // and 2, and rank 2 has no upper one.
  const int lower = rank_ > 0 ? rank_ - 1 : MPI_PROC_NULL;
  const int upper = rank_ + 1 < size_ ? rank_ + 1 : MPI_PROC_NULL;
  constexpr int kUpward = 1, kDownward = 2;  // tags: the direction a layer travels
  // The pointer serves one MPI call only, since the next emplace_back may move the list; the
  // handles themselves move with it.
  const auto request = [this]() -> MPI_Request* { return &pending_.emplace_back(); };
  // Messages between two processes with one tag arrive in the order sent:
  // exchanges begun one after another on both sides pair up in order.
  if (from_lower && lower != MPI_PROC_NULL)
    MPI_Irecv(from_lower, n, MPI_DOUBLE, lower, kUpward, MPI_COMM_WORLD, request());
  if (from_upper && upper != MPI_PROC_NULL)
    MPI_Irecv(from_upper, n, MPI_DOUBLE, upper, kDownward, MPI_COMM_WORLD, request());
  // Tags follow the layer's travel: what goes to the lower process as kDownward is what that
  // process receives from its upper one.
  if (to_lower && lower != MPI_PROC_NULL)
    MPI_Isend(to_lower, n, MPI_DOUBLE, lower, kDownward, MPI_COMM_WORLD, request());
  if (to_upper && upper != MPI_PROC_NULL)
    MPI_Isend(to_upper, n, MPI_DOUBLE, upper, kUpward, MPI_COMM_WORLD, request());
}

void MpiProcesses::finish_exchanges() {
  MPI_Waitall(static_cast<int>(pending_.size()), pending_.data(), MPI_STATUSES_IGNORE);
  pending_.clear();
}

std::vector<double> MpiProcesses::gather_to_first(const std::vector<double>& mine) {
  const int count = message_count(mine.size());
  // Only process 0 needs the lengths and offsets; MPI ignores these arguments on the other ranks.
  std::vector<int> counts(rank_ == 0 ? static_cast<std::size_t>(size_) : 0), offsets(counts.size());
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<double> all;
  if (rank_ == 0) {
    std::size_t total = 0;
    for (std::size_t part = 0; part < counts.size(); ++part) {
      // Each part starts where the ones before it end: counts 3, 2, 4 give offsets 0, 3, 5 and a
      // total of 9.
      offsets[part] = message_count(total);
      total += static_cast<std::size_t>(counts[part]);
    }
    all.resize(total);
  }
  MPI_Gatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0,
              MPI_COMM_WORLD);
  return all;
}

void MpiProcesses::send_to_first(const double* values, std::size_t count) {
  MPI_Send(values, message_count(count), MPI_DOUBLE, 0, kToFirst, MPI_COMM_WORLD);
}

void MpiProcesses::receive_from(int from, double* values, std::size_t count) {
  MPI_Recv(values, message_count(count), MPI_DOUBLE, from, kToFirst, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void MpiProcesses::broadcast_from_first(double* values, std::size_t count) {
  MPI_Bcast(values, message_count(count), MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

void MpiProcesses::broadcast_bytes_from_first(void* bytes, std::size_t count) {
  MPI_Bcast(bytes, message_count(count), MPI_BYTE, 0, MPI_COMM_WORLD);
}

void MpiProcesses::send_from_first(int to, const double* values, std::size_t count) {
  MPI_Send(values, message_count(count), MPI_DOUBLE, to, kFromFirst, MPI_COMM_WORLD);
}

void MpiProcesses::receive_from_first(double* values, std::size_t count) {
  MPI_Recv(values, message_count(count), MPI_DOUBLE, 0, kFromFirst, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void MpiProcesses::wait_for_all() { MPI_Barrier(MPI_COMM_WORLD); }

void MpiProcesses::max_over_processes(int* values, std::size_t count) {
  MPI_Allreduce(MPI_IN_PLACE, values, message_count(count), MPI_INT, MPI_MAX, MPI_COMM_WORLD);
}

void MpiProcesses::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  // MPI_Abort is not declared as never returning, so this line keeps the [[noreturn]] promise.
  std::_Exit(status);
}

}  // namespace dendrite

// The processes of a run started by an MPI launcher (mpirun, srun).
#pragma once

#include <mpi.h>

#include <vector>

#include "grid/processes.hpp"

namespace dendrite {

// MPI_COMM_WORLD's processes; MPI must have been initialised (and is
// finalised by whoever initialised it).
class MpiProcesses : public Processes {
 public:
  MpiProcesses();
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void exchange_with_neighbours(const double* to_lower, double* from_lower, const double* to_upper,
                                double* from_upper, std::size_t count) override;
  void begin_exchange_with_neighbours(const double* to_lower, double* from_lower, const double* to_upper,
                                      double* from_upper, std::size_t count) override;
  void finish_exchanges() override;
  std::vector<double> gather_to_first(const std::vector<double>& mine) override;
  void send_to_first(const double* values, std::size_t count) override;
  void receive_from(int from, double* values, std::size_t count) override;
  void broadcast_from_first(double* values, std::size_t count) override;
  void broadcast_bytes_from_first(void* bytes, std::size_t count) override;
  void send_from_first(int to, const double* values, std::size_t count) override;
  void receive_from_first(double* values, std::size_t count) override;
  void wait_for_all() override;
  void max_over_processes(int* values, std::size_t count) override;
  [[noreturn]] void abort(int status) override;

 private:
  int rank_ = 0;
  int size_ = 1;
  std::vector<MPI_Request> pending_;  // the exchanges begun
};

}  // namespace dendrite

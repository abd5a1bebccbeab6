// The processes a run is spread over, and what they send each other. A run
// on one process has no neighbours and exchanges nothing; the MPI
// implementation (mpi_processes.hpp) is the only code that calls MPI, so
// that the steppers and the run loop stay free of it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace dendrite {

class Processes {
 public:
  virtual ~Processes() = default;
  virtual int rank() const { return 0; }
  virtual int size() const { return 1; }
  // Sends `count` doubles from `to_lower` to the process below (rank - 1)
  // and from `to_upper` to the one above (rank + 1), and receives theirs
  // into `from_lower` and `from_upper`. The two pointers toward a missing
  // neighbour are ignored.
  virtual void exchange_with_neighbours(const double* /*to_lower*/, double* /*from_lower*/,
                                        const double* /*to_upper*/, double* /*from_upper*/, std::size_t /*count*/) {}
  // The same begun: the buffers must stay untouched until finish_exchanges
  // returns, which completes every exchange begun, in the order begun.
  virtual void begin_exchange_with_neighbours(const double* /*to_lower*/, double* /*from_lower*/,
                                              const double* /*to_upper*/, double* /*from_upper*/,
                                              std::size_t /*count*/) {}
  virtual void finish_exchanges() {}
  // Process 0 gets every process's values, in the order of the ranks (its
  // own first); the others get nothing.
  virtual std::vector<double> gather_to_first(const std::vector<double>& mine) { return mine; }
  // Values a process sends to process 0, which receives them from that
  // process in the order they were sent.
  virtual void send_to_first(const double* /*values*/, std::size_t /*count*/) {}
  virtual void receive_from(int /*from*/, double* /*values*/, std::size_t /*count*/) {}
  // Process 0's values, given to every process.
  virtual void broadcast_from_first(double* /*values*/, std::size_t /*count*/) {}
  virtual void broadcast_bytes_from_first(void* /*bytes*/, std::size_t /*count*/) {}
  // Values process 0 sends to process `to`, which receives them in the
  // order they were sent.
  virtual void send_from_first(int /*to*/, const double* /*values*/, std::size_t /*count*/) {}
  virtual void receive_from_first(double* /*values*/, std::size_t /*count*/) {}
  // Returns once every process has called it.
  virtual void wait_for_all() {}
  // Each of `values` becomes its largest over all processes.
  virtual void max_over_processes(int* /*values*/, std::size_t /*count*/) {}
  // Ends every process of the run at once with `status`: for a fault on
  // one process that the others, waiting for it, cannot learn of.
  // (Every member is inline, so that the MPI module, loaded into the
  // program, needs none of the program's symbols.)
  [[noreturn]] virtual void abort(int status) { std::_Exit(status); }
};

// Process 0's text, given to every process.
void broadcast_text_from_first(std::string& text, Processes& processes);

// The run's only process.
Processes& one_process();

}  // namespace dendrite

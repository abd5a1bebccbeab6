// The processes a run is spread over, and what they send each other. A run
// on one process has no neighbours and exchanges nothing; the MPI
// implementation (mpi_processes.hpp) is the only code that calls MPI, so
// that the steppers and the run loop stay free of it.
#pragma once

#include <cstddef>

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
};

// The run's only process.
Processes& one_process();

}  // namespace dendrite

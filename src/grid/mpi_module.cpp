// The MPI module the program loads when an MPI launcher has started it
// (cli/launch.cpp): MPI initialised on loading, finalised when the
// processes' object goes. Built as its own shared object, so that the
// program without a launcher neither loads nor links MPI.
#include <mpi.h>

#include "grid/mpi_processes.hpp"

namespace {

class MpiWorld final : public dendrite::MpiProcesses {
 public:
  ~MpiWorld() override { MPI_Finalize(); }
};

}  // namespace

extern "C" dendrite::Processes* dendrite_start_mpi(int* argc, char*** argv) {
  MPI_Init(argc, argv);
  return new MpiWorld;
}

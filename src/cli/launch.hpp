// The processes a run was started on.
#pragma once

#include <memory>

#include "grid/processes.hpp"

namespace dendrite {

// Whether an MPI launcher (mpirun, or srun with an MPI plugin) started this
// process: its environment says so.
bool started_by_mpi_launcher();

// This process's rank as the launcher's environment gives it (0 without a
// launcher), before MPI is started.
int launcher_rank();

// This one process, without a launcher: MPI is neither loaded nor linked,
// so the program starts as fast as a plain one. Under a launcher, the MPI
// module beside the program (or in ../lib/dendrite) is loaded and
// initialises MPI, which is finalised when the returned object goes.
// Throws RunError naming the module where it cannot be loaded.
std::unique_ptr<Processes> start_processes(int& argc, char**& argv);

}  // namespace dendrite

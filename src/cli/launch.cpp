/*
 * Chooses between a lone process and an MPI run, and builds the matching Processes object.
 * Launcher environment variables decide; only when one is set is the MPI module opened, at run
 * time. If it then cannot be loaded, start_processes throws rather than carry on as a single
 * process.
 */
#include "cli/launch.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "io/files.hpp"

namespace dendrite {

bool started_by_mpi_launcher() {
  for (const char* variable : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"})
    if (std::getenv(variable) != nullptr) return true;
  return false;
}

// Needs no MPI call, so it works before the module is loaded; the first variable set wins.
int launcher_rank() {
  for (const char* variable : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
    if (const char* value = std::getenv(variable)) return std::atoi(value);
  return 0;
}

namespace {

constexpr const char* kModule = "dendrite-mpi.so";

std::filesystem::path program_directory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::unique_ptr<Processes> start_processes(int& argc, char**& argv) {
  if (!started_by_mpi_launcher()) return std::make_unique<Processes>();
  // With the program in /opt/bin, the module is sought in /opt/bin, then in
  // /opt/bin/../lib/dendrite.
  const std::filesystem::path directory = program_directory();
  std::string tried, why;
  // RTLD_GLOBAL: MPI's own components, which it loads in turn, look for its
  // symbols there.
  for (const std::filesystem::path& module : {directory / kModule, directory / ".." / "lib" / "dendrite" / kModule}) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      tried += (tried.empty() ? "" : ", ") + module.string();
      // Keeps the first error from a file that exists, so a merely absent candidate cannot mask
      // the real cause.
      if (const char* error = dlerror(); why.empty() && error != nullptr && std::filesystem::exists(module))
        why = error;
      continue;
    }
    // The module's object, deleted by its own code: the module stays loaded.
    using Start = Processes* (*)(int*, char***);
    const auto start = reinterpret_cast<Start>(dlsym(handle, "dendrite_start_mpi"));
    if (start == nullptr) throw RunError(module.string() + ": not the program's MPI module");
    return std::unique_ptr<Processes>(start(&argc, &argv));
  }
  throw RunError("started by an MPI launcher, but the MPI module cannot be loaded (" +
                 (why.empty() ? "not found: " + tried : why) + ")");
}

}  // namespace dendrite

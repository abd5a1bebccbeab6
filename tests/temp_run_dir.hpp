// A fresh temporary directory in which the built program is run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class RunDir {
 public:
  RunDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dendrite-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~RunDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const { return read_file(path_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

  // Names of the entries of the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the program in this directory without waiting for it, its output
  // into files; returns the process id for finish().
  pid_t start(const std::string& prefix = "", const std::string& arguments = "") const {
    const std::string cmd = "cd '" + path_.string() + "' && " + prefix + " exec '" + DENDRITE_EXE + "' " + arguments +
                            " >.stdout 2>.stderr </dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Waits for a started program; the status is -signal when a signal ended it.
  RunResult finish(pid_t pid) const {
    int raw = 0;
    waitpid(pid, &raw, 0);
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    r.out = read(".stdout");
    r.err = read(".stderr");
    std::filesystem::remove(path_ / ".stdout");
    std::filesystem::remove(path_ / ".stderr");
    return r;
  }

  // Whole lines in a file of the directory (0 when it is missing).
  std::size_t lines_of(const std::string& name) const {
    const std::string text = read(name);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Every file of the directory with its content, the program's own output
  // captures left out.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const auto& name : entries())
      if (name != ".stdout" && name != ".stderr") all[name] = read(name);
    return all;
  }

  // Runs the program in this directory; `prefix` is shell text placed before
  // it, `arguments` shell text after it.
  RunResult run(const std::string& prefix = "", const std::string& arguments = "") const {
    const std::string out = (path_ / ".stdout").string(), err = (path_ / ".stderr").string();
    const std::string cmd = "cd '" + path_.string() + "' && " + prefix + " '" + DENDRITE_EXE + "' " + arguments +
                            " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read(".stdout");
    r.err = read(".stderr");
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  }

 private:
  std::filesystem::path path_;
};

// A parameter file in file order: dx, dt, file_skip, tmax, nx, ny, lambda,
// omega, epsilon_4, rad, partition.
inline std::string parameter_file(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += v + "\n";
  return text;
}

}  // namespace testing_support

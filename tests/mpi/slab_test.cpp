// A box spread over the processes this test runs on (tests/mpirun.sh N),
// each holding a slab of layers and exchanging its ghost layers with its
// neighbours, against the whole box on one process: the same bits in every
// field after every model's steps, with noise and without, on 1 or 2
// threads a process; the same bytes in the snapshot and the checkpoint
// that process 0 writes with the others' layers, and the same integrals
// from the layers' sums.
#include <gtest/gtest.h>
#include <mpi.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include "grid/mpi_processes.hpp"
#include "io/checkpoint.hpp"
#include "io/files.hpp"
#include "run/integrals.hpp"
#include "run/run.hpp"
#include "run/run_dir.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_solver.hpp"
#include "steppers/box_stepper.hpp"

namespace {

using dendrite::Grid;
using dendrite::State;

struct Case {
  std::string name, model, grid, extra;
};

// Seeds and fronts that cross the slabs' faces, in boxes whose 11 or 9
// layers divide unevenly among 2 to 4 processes; and a melt at rest.
const Case kCases[] = {
    {"constant relaxation", "constant", "nx = 12\nny = 10\nnz = 11\nseed_radius = 2.4\n", ""},
    {"exp-u with noise", "exp-u", "nx = 12\nny = 10\nnz = 11\nseed_radius = 2.4\n", "noise = 0.0001\nnoise_seed = 7\n"},
    {"thermal, two U sub-steps", "thermal", "nx = 12\nny = 10\nnz = 11\nseed_radius = 2.4\n", ""},
    {"planar front with noise", "constant", "nx = 40\nny = 4\nnz = 9\ninitial = \"planar\"\nseed_radius = 6.0\n",
     "noise = 0.0001\nnoise_seed = 3\n"},
    // Lines of exactly -1 (tanh rounds to -1 beyond some 27 W from the seed)
    // from layer 81 on, and the face of two processes' slabs between layers
    // 80 and 81: the lines next to it are at rest only if the neighbour's
    // layer is too.
    {"melt at rest above a slab's face", "constant", "nx = 4\nny = 4\nnz = 160\nseed_radius = 4.8\n", ""},
    {"thermal melt at rest above a slab's face", "thermal", "nx = 4\nny = 4\nnz = 160\nseed_radius = 4.8\n", ""},
};

std::string run_file(const Case& c) {
  const std::string common = "dimension = 3\n" + c.grid +
                             "dx = 0.4\ndt = 0.004\nt_end = 1\noutput_interval = 1\nepsilon_4 = 0.05\n" + c.extra;
  if (c.model == "thermal") return "model = \"thermal\"\n" + common + "D = 8\nW0 = 1\ntau0 = 1\nundercooling = 0.5\n";
  return "model = \"quantitative\"\nrelaxation = \"" + c.model + "\"\n" + common +
         "lambda = 3.19\nomega = 0.55\npartition = 0.15\n";
}

// A state of the run file's box, or of the slab `share` of it.
std::unique_ptr<State> state_of(const dendrite::RunSetup& setup, int layers) {
  dendrite::Params p = setup.p;
  p.nz = layers;
  auto s = setup.model == dendrite::Model::thermal ? dendrite::make_thermal_state(p, setup.thermal)
                                                   : dendrite::make_state(p, setup.model);
  s->noise = setup.noise;
  return s;
}

// The interior layers of `field` of every process, gathered on process 0
// into the layers 1..total of `whole` (which only process 0 passes).
void gather_layers(const Grid& field, int layers, Grid* whole, int total) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int layer = static_cast<int>(field.layer_size());
  std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size));
  for (int part = 0; part < size; ++part) {
    const dendrite::SlabShare share = dendrite::slab_of(total, size, part);
    counts[static_cast<std::size_t>(part)] = share.layers * layer;
    offsets[static_cast<std::size_t>(part)] = share.slab.offset * layer;
  }
  MPI_Gatherv(field.row(0, 1), layers * layer, MPI_DOUBLE, whole ? whole->row(0, 1) : nullptr, counts.data(),
              offsets.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

bool same_interior_layers(const Grid& a, const Grid& b, int total) {
  return std::memcmp(a.row(0, 1), b.row(0, 1), static_cast<std::size_t>(total) * a.layer_size() * sizeof(double)) ==
         0;
}

TEST(Slabs, GiveTheWholeBoxsBitsOnAnyNumberOfProcesses) {
  dendrite::MpiProcesses processes;
  const int rank = processes.rank();
  for (const Case& c : kCases) {
    const dendrite::RunSetup setup = dendrite::parse_run_file(run_file(c));
    const int total = setup.p.nz, steps = 30;
    const dendrite::SlabShare share = dendrite::slab_of(total, processes.size(), rank);
    auto slab = state_of(setup, share.layers);
    slab->slab = share.slab;
    dendrite::initial_box_state(*slab, setup.initial, processes);
    dendrite::BoxStepper(*slab, 1 + rank % 2, dendrite::best_box_kernels(), processes)
        .advance(steps, [](const double*) {});
    std::unique_ptr<State> whole, gathered;
    if (rank == 0) {
      whole = state_of(setup, total);
      dendrite::initial_box_state(*whole, setup.initial);
      dendrite::BoxStepper(*whole, 1).advance(steps, [](const double*) {});
      gathered = state_of(setup, total);
    }
    const bool thermal = setup.model == dendrite::Model::thermal;
    gather_layers(slab->psi, share.layers, rank == 0 ? &gathered->psi : nullptr, total);
    gather_layers(slab->c, share.layers, rank == 0 ? &gathered->c : nullptr, total);
    gather_layers(slab->dpsi, share.layers, rank == 0 ? &gathered->dpsi : nullptr, total);
    if (!thermal) gather_layers(slab->eu, share.layers, rank == 0 ? &gathered->eu : nullptr, total);
    // The snapshot in both precisions, written by process 0 with the
    // layers the others send, and the integrals from the layers' sums.
    for (const auto format : {dendrite::SnapshotFormat::vti_double, dendrite::SnapshotFormat::vti_single}) {
      dendrite::write_snapshot(*slab, "spread.vti", format, steps, processes);
      if (rank == 0) {
        dendrite::write_snapshot(*whole, "whole.vti", format, steps);
        EXPECT_EQ(dendrite::read_whole_file("spread.vti", 1 << 24), dendrite::read_whole_file("whole.vti", 1 << 24))
            << c.name;
      }
    }
    // The checkpoint, written layer by layer by process 0 with the others'
    // layers: the one process's bytes, which read back as its fields.
    dendrite::write_run_checkpoint(*slab, steps, dendrite::TipTracker{}, 12345, processes);
    if (rank == 0) {
      const std::string spread = dendrite::read_whole_file(dendrite::kCheckpointFile, 1 << 26);
      dendrite::write_run_checkpoint(*whole, steps, dendrite::TipTracker{}, 12345);
      EXPECT_EQ(spread, dendrite::read_whole_file(dendrite::kCheckpointFile, 1 << 26)) << c.name;
      const dendrite::Checkpoint back = dendrite::decode_checkpoint(spread, "checkpoint");
      const dendrite::Params& p = whole->p;
      EXPECT_EQ(back.p.nz, total);
      EXPECT_EQ(back.dpsi, dendrite::active_grid(whole->dpsi, p.nx, p.ny, p.nz)) << c.name;
      EXPECT_EQ(back.c, dendrite::active_grid(whole->c, p.nx, p.ny, p.nz)) << c.name;
    }
    std::vector<double> mine;
    for (int k = 1; k <= share.layers; ++k) {
      const dendrite::LayerIntegrals layer = dendrite::box_layer_integrals(*slab, k);
      mine.insert(mine.end(), {layer.solid, layer.energy});
    }
    const std::vector<double> all = processes.gather_to_first(mine);
    if (rank != 0) continue;
    std::vector<dendrite::LayerIntegrals> layers;
    for (std::size_t n = 0; n < all.size(); n += 2) layers.push_back({all[n], all[n + 1]});
    const dendrite::ThermalIntegrals spread = dendrite::combine_box_layers(layers, setup.p.dx);
    const dendrite::ThermalIntegrals one = dendrite::thermal_integrals(*whole);
    EXPECT_EQ(std::memcmp(&spread, &one, sizeof one), 0) << c.name;
    EXPECT_TRUE(same_interior_layers(whole->psi, gathered->psi, total)) << c.name;
    EXPECT_TRUE(same_interior_layers(whole->c, gathered->c, total)) << c.name;
    EXPECT_TRUE(same_interior_layers(whole->dpsi, gathered->dpsi, total)) << c.name;
    if (!thermal) {
      EXPECT_TRUE(same_interior_layers(whole->eu, gathered->eu, total)) << c.name;
    }
    EXPECT_EQ(slab->steps_taken, steps);
  }
}

// Values that are not finite in two slabs: every process learns the first
// in the order of one process's search (k, then j, then i; psi before c).
TEST(Slabs, AgreeOnTheFirstValueThatIsNotFinite) {
  dendrite::MpiProcesses processes;
  const dendrite::RunSetup setup = dendrite::parse_run_file(run_file(kCases[0]));
  const int total = setup.p.nz;
  const dendrite::SlabShare share = dendrite::slab_of(total, processes.size(), processes.rank());
  auto slab = state_of(setup, share.layers), whole = state_of(setup, total);
  slab->slab = share.slab;
  EXPECT_EQ(dendrite::first_not_finite(*slab, processes), std::nullopt);
  const struct {
    int i, j, k;
    bool psi;
    double value;
  } kBad[] = {{3, 4, 9, true, std::nan("")}, {5, 2, 7, false, INFINITY}, {2, 2, 10, false, -INFINITY}};
  for (const auto& bad : kBad) {
    (bad.psi ? whole->psi : whole->c)(bad.i, bad.j, bad.k) = bad.value;
    const int local = bad.k - share.slab.offset;
    if (local >= 1 && local <= share.layers) (bad.psi ? slab->psi : slab->c)(bad.i, bad.j, local) = bad.value;
  }
  const std::optional<dendrite::NotFinite> spread = dendrite::first_not_finite(*slab, processes);
  const std::optional<dendrite::NotFinite> one = dendrite::first_not_finite(*whole);
  ASSERT_TRUE(spread && one);
  EXPECT_EQ(std::string(spread->field), std::string(one->field));
  EXPECT_EQ(std::tuple(spread->i, spread->j, spread->k), std::tuple(5, 2, 7));
  EXPECT_EQ(spread->value, INFINITY);
}

TEST(Slabs, ShareTheLayersInOrderWithTheRemainderFirst) {
  int next = 0;
  for (int part = 0; part < 4; ++part) {
    const dendrite::SlabShare share = dendrite::slab_of(11, 4, part);
    EXPECT_EQ(share.slab.offset, next);
    EXPECT_EQ(share.layers, part < 3 ? 3 : 2);
    next += share.layers;
  }
  EXPECT_TRUE(dendrite::slab_of(11, 4, 3).slab.holds_top(2));
  EXPECT_TRUE(dendrite::slab_of(11, 4, 0).slab.holds_bottom());
}

}  // namespace

// Every process runs every test (the exchanges are collective); process 0
// alone compares and reports, and the run fails where any process fails.
int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Process 0 writes its files in a fresh directory of its own.
  std::string directory = (std::filesystem::temp_directory_path() / "dendrite-slabs-XXXXXX").string();
  if (rank == 0 && (!mkdtemp(directory.data()) || chdir(directory.c_str()) != 0)) MPI_Abort(MPI_COMM_WORLD, 2);
  if (rank != 0) delete testing::UnitTest::GetInstance()->listeners().Release(
      testing::UnitTest::GetInstance()->listeners().default_result_printer());
  int failed = RUN_ALL_TESTS() != 0 ? 1 : 0, any_failed = 0;
  MPI_Allreduce(&failed, &any_failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (rank == 0) std::filesystem::remove_all(directory);
  MPI_Finalize();
  return any_failed;
}

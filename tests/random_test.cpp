// Random-number generators: exact sequences and their call rules.
#include "models/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace dendrite;

namespace {

// The generators keep state beyond the seed variable the caller passes, so each test begins with a
// reset; otherwise the exact values would depend on what ran before. Tests that compare two
// sequences reset again between them.
class Generators : public ::testing::Test {
 protected:
  void SetUp() override { reset_generators(); }
};

}  // namespace

TEST_F(Generators, RanFirstValuesFromMinusOneAndFromOne) {
  const double expected[] = {0.22518619894981384, 0.3256385028362274, 0.5471682548522949, 0.721135139465332,
                             0.21044574677944183};
  for (std::int32_t start : {-1, 1}) {
    reset_generators();
    std::int32_t idum = start;
    for (double e : expected) EXPECT_EQ(static_cast<double>(ran(idum)), e) << "start " << start;
    // The seed is updated in place, and after five draws both starts have arrived at the same
    // value.
    EXPECT_EQ(idum, 2);
  }
}

TEST_F(Generators, RanStaysStrictlyInsideTheUnitInterval) {
  std::int32_t idum = -12345;
  for (int k = 0; k < 200000; ++k) {
    const float u = ran(idum);
    ASSERT_GT(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
  std::int32_t extreme = INT32_MIN;  // |INT32_MIN| wraps; the generator must not trap
  EXPECT_GT(ran(extreme), 0.0f);
}

TEST_F(Generators, RandSequencesWithAndWithoutSeed) {
  EXPECT_EQ(static_cast<double>(dendrite::rand()), 0.6252617835998535);
  EXPECT_EQ(static_cast<double>(dendrite::rand()), 0.2800638675689697);
  EXPECT_EQ(static_cast<double>(dendrite::rand()), 0.48096543550491333);
  dendrite::srand(92923932);
  for (double e : {0.23825222253799438, 0.7544776201248169, 0.9132482409477234, 0.969170093536377})
    EXPECT_EQ(static_cast<double>(dendrite::rand()), e);
  // A positive argument restarts the sequence, so equal calls agree. It also moves the state,
  // hence the srand before the next check.
  EXPECT_EQ(dendrite::rand(5), dendrite::rand(5));
  dendrite::srand(92923932);
  EXPECT_EQ(static_cast<double>(dendrite::rand(0)), 0.23825222253799438);  // 0 draws without reseeding
}

TEST_F(Generators, GasdevDrawsEverySecondCall) {
  std::int32_t idum = -7;
  gasdev(idum);  // draws a pair, returns one
  std::int32_t probe = idum;
  const float next_uniform = ran(probe);  // what the generator would give next
  // The probe advanced the hidden state although it worked on a copy of idum, so the start is
  // replayed before the second call is examined.
  reset_generators();
  idum = -7;
  gasdev(idum);
  const std::int32_t before = idum;
  gasdev(idum);  // hands out the saved deviate: no draw
  EXPECT_EQ(idum, before);
  EXPECT_EQ(ran(idum), next_uniform);
}

TEST_F(Generators, GasdevForgetsTheSavedDeviateOnANegativeSeed) {
  std::int32_t a = -3;
  const float first = gasdev(a);
  std::int32_t b = -3;          // negative: the saved deviate is discarded
  EXPECT_EQ(gasdev(b), first);  // and the generator restarts from the same seed
}

TEST_F(Generators, GaussianSamplesHaveUnitVariance) {
  std::int32_t idum = -99;
  double sum = 0, sum2 = 0, sum2b = 0, sumb = 0;
  const int n = 200000;
  for (int k = 0; k < n; ++k) {
    const double g = gasdev(idum), h = gasdev2();
    sum += g;
    sum2 += g * g;
    sumb += h;
    sum2b += h * h;
  }
  // With 200000 samples the standard error is about 0.0022 for the mean and 0.0032 for the mean
  // square, so the limits leave more than four and six of them.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.02);
  EXPECT_NEAR(sumb / n, 0.0, 0.01);
  EXPECT_NEAR(sum2b / n, 1.0, 0.02);
}

TEST_F(Generators, RandomSeedReplacesPatchesInDrawOrder) {
  std::int32_t idum = -5;
  const auto flat = random_seed(4, 0.75, 0, 2, idum);
  EXPECT_EQ(flat, (std::vector<double>{0.75, 0.75, 0.75, 0.75}));

  // Find a seed whose first draws give length 3 and start 4 on n = 5.
  std::int32_t seed = -1;
  for (;; --seed) {
    reset_generators();
    std::int32_t probe = seed;
    // Truncating a draw times 3 and adding 1 gives a length from 1 to 3; a draw of 0.5 gives 2.
    const int length = static_cast<int>(static_cast<double>(ran(probe)) * 3.0) + 1;
    const int start = static_cast<int>(static_cast<double>(ran(probe)) * 5.0) + 1;
    if (length == 3 && start == 4) break;
  }
  reset_generators();
  std::int32_t draw = seed;
  ran(draw);
  ran(draw);
  std::vector<double> expected(5, 2.0);
  // The patch begins one cell after start and wraps at n: 4+1 is 5, 4+2 wraps to 1, 4+3 to 2.
  // Cells 3 and 4 keep 2.0. The order of the list is the order of the draws, and 0.1f is widened
  // because the comparison is exact.
  for (int cell : {5, 1, 2}) expected[static_cast<std::size_t>(cell - 1)] = static_cast<double>(0.1f) * gasdev(draw);
  reset_generators();
  idum = seed;
  EXPECT_EQ(random_seed(5, 2.0, 1, 3, idum), expected);
  EXPECT_EQ(idum, draw);
}

TEST_F(Generators, RandomSeedRefusesPatchesThatLeaveTheArray) {
  std::int32_t idum = 1;
  EXPECT_THROW(random_seed(0, 1.0, 0, 1, idum), std::invalid_argument);
  EXPECT_THROW(random_seed(3, 1.0, 1, 4, idum), std::invalid_argument);
  // The same length of 4 on 3 cells passes here, since with no patches nothing can leave the
  // array.
  EXPECT_NO_THROW(random_seed(3, 1.0, 0, 4, idum));
}

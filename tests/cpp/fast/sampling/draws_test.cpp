// The fast draws against the plain ones: the same host events in the same
// order and the same bits, in both layouts, at several thread counts, with
// normals by inversion and from the host; the interrupt between blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fast/sampling/draws.h"
#include "support/scripted_host.h"
#include "util/host.h"
#include "tork.h"

using tork_test::ScriptedHost;

namespace {

struct Model {
  int n, M, q, K;
  std::vector<double> prob, mean, chol;
  tork::fast::MixtureModel flat() const {
    return {n, q, M, K, prob.data(), mean.data(), chol.data()};
  }
};

// Probabilities include zeros and sets that do not add up to 1; factors are
// full matrices.
Model randomModel(int n, int M, int q, int K, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), wide(-3.0, 3.0);
  Model m{n, M, q, K, {}, {}, {}};
  for (int i = 0; i < n * K; i++) {
    const double u = unit(gen);
    m.prob.push_back(u < 0.15 ? 0.0 : u < 0.3 ? 0.6 : u / K);
  }
  for (int t = 0; t < n * K * q; t++) m.mean.push_back(wide(gen));
  for (int t = 0; t < K * q * q; t++) m.chol.push_back(wide(gen));
  return m;
}

struct Drawn {
  std::vector<double> values;
  std::string events;
};

void startHost(unsigned seed, bool inversion, const std::vector<double> &prefix) {
  ScriptedHost &h = ScriptedHost::reset();
  h.scriptUniforms(prefix);
  h.useGenerator(seed);
  if (inversion) h.useInversionNormals();
}

// The plain entry with p = q: every output row is one draw.
Drawn plain(Model m, unsigned seed, bool inversion, const std::vector<double> &prefix) {
  startHost(seed, inversion, prefix);
  std::vector<double> x(static_cast<std::size_t>(m.n) * m.q + 1, 0.0);
  Drawn r{std::vector<double>(static_cast<std::size_t>(m.n) * m.M * m.q, -777.0), ""};
  int p = m.q;
  sampleData(x.data(), &m.n, &m.M, &p, &m.q, &m.K, m.prob.data(), m.mean.data(),
             m.chol.data(), r.values.data());
  r.events = ScriptedHost::get().events;
  return r;
}

// The fast draws, read back in the plain layout.
Drawn fast(const Model &m, unsigned seed, bool inversion, const std::vector<double> &prefix,
         int threads, bool soa) {
  startHost(seed, inversion, prefix);
  const std::int64_t pairs = static_cast<std::int64_t>(m.n) * m.M;
  std::vector<double> out(pairs * m.q, -777.0);
  tork::host::acquireGenerator();
  const bool done = tork::fast::drawMixture(m.flat(), out.data(), soa ? 1 : m.q,
                                            soa ? pairs : 1, threads, inversion);
  tork::host::releaseGenerator();
  EXPECT_TRUE(done);
  Drawn r{std::vector<double>(pairs * m.q), ScriptedHost::get().events};
  for (std::int64_t t = 0; t < pairs; t++)
    for (int l = 0; l < m.q; l++) r.values[t * m.q + l] = soa ? out[l * pairs + t] : out[t * m.q + l];
  return r;
}

// Bitwise: NaN == NaN and -0.0 != 0.0 here, unlike operator==.
void expectSameBits(const std::vector<double> &a, const std::vector<double> &b,
                    const std::string &what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t t = 0; t < a.size(); t++)
    ASSERT_EQ(std::memcmp(&a[t], &b[t], sizeof(double)), 0)
        << what << ": element " << t << " " << a[t] << " vs " << b[t];
}

}  // namespace

TEST(FastDraws, SameEventsAndBitsAsPlain) {
  struct Case {
    int n, M, q, K;
  } cases[] = {
      {0, 3, 2, 2},   {4, 0, 2, 2},   {1, 1, 1, 1},  {5, 3, 0, 2},  {7, 4, 1, 3},
      {9, 2, 2, 1},   {13, 5, 3, 3},  {40, 20, 3, 2}, {31, 7, 2, 3},
      // several blocks of observations
      {3000, 20, 3, 2}, {1200, 1, 1, 3}, {60000, 1, 2, 2},
  };
  unsigned seed = 11;
  for (const Case &c : cases)
    for (bool inversion : {true, false}) {
      const Model m = randomModel(c.n, c.M, c.q, c.K, seed++);
      const Drawn ref = plain(m, seed, inversion, {});
      for (int threads : {1, 2, 3, 8})
        for (bool soa : {false, true}) {
          const std::string what = "n " + std::to_string(c.n) + " M " + std::to_string(c.M) +
                                   " q " + std::to_string(c.q) + " K " + std::to_string(c.K) +
                                   (inversion ? " inversion" : " host normals") + " threads " +
                                   std::to_string(threads) + (soa ? " SoA" : " AoS");
          const Drawn got = fast(m, seed, inversion, {}, threads, soa);
          ASSERT_EQ(got.events, ref.events) << what;
          expectSameBits(got.values, ref.values, what);
        }
    }
}

// Uniforms exactly on a running sum go to the lower component; once the sum
// reaches 1 later components are never chosen; the last takes the rest.
TEST(FastDraws, ComponentBoundariesAsPlain) {
  Model m{2, 4, 1, 3, {0.25, 0.5, 0.25, 0.7, 0.6, 0.2}, {1, 2, 3, 10, 20, 30}, {0, 0, 0}};
  const std::vector<double> prefix = {0.25, 0.75, 0.7500001, 1e-300};
  for (bool inversion : {true, false}) {
    const Drawn ref = plain(m, 3, inversion, prefix);
    EXPECT_EQ((std::vector<double>(ref.values.begin(), ref.values.begin() + 4)),
              (std::vector<double>{1, 2, 3, 1}));
    for (int threads : {1, 3}) {
      const Drawn got = fast(m, 3, inversion, prefix, threads, false);
      EXPECT_EQ(got.events, ref.events);
      expectSameBits(got.values, ref.values, "boundaries");
    }
  }
}

TEST(FastDraws, InterruptBetweenBlocksStopsDrawing) {
  const Model m = randomModel(5000, 20, 3, 2, 5);
  ScriptedHost &h = ScriptedHost::reset();
  h.useGenerator(1);
  h.interruptAt = 1;
  std::vector<double> out(static_cast<std::size_t>(m.n) * m.M * m.q);
  EXPECT_FALSE(tork::fast::drawMixture(m.flat(), out.data(), m.q, 1, 2, true));
  EXPECT_EQ(h.interruptChecks, 1);
  EXPECT_GT(h.uniformCalls, 0);
  EXPECT_LT(h.uniformCalls, 5000L * 20 * 7);
}

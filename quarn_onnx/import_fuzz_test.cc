// Damaged models: truncated, bit-flipped and structurally corrupted files
// each import or fail with an error; none may crash, hang or allocate
// without bound (run under the sanitizers by `make fuzz-asan`).
#include <gtest/gtest.h>

#include <random>

#include "quarn_onnx/onnx.h"
#include "quarn_onnx/test_models.h"

namespace quarn_onnx {
namespace {

using testing::sample_models;

// Either outcome is acceptable. A success must still render a non-empty display, and a failure
// must carry a non-empty message.
void import_any(std::string_view bytes) {
  base::Result<core::NNIR> r = load_nnir_from_bytes(bytes, std::nullopt);
  if (r) {
    EXPECT_FALSE(r->display().empty());
  } else {
    EXPECT_FALSE(r.error().message().empty());
  }
}

// The undamaged samples must import. On failure the message names the first node's op type.
TEST(ImportFuzz, SamplesImport) {
  for (const auto& b : sample_models()) {
    auto r = load_nnir_from_bytes(b.bytes(), std::nullopt);
    EXPECT_TRUE(r) << b.model().graph().node(0).op_type() << ": " << (r ? "" : r.error().long_form());
  }
}

// Every proper prefix is tried, from zero bytes up to all but the last byte.
TEST(ImportFuzz, EveryTruncation) {
  for (const auto& b : sample_models()) {
    const std::string bytes = b.bytes();
    for (std::size_t n = 0; n < bytes.size(); ++n) import_any(std::string_view(bytes).substr(0, n));
  }
}

TEST(ImportFuzz, SeededByteMutations) {
  // The fixed seed makes each run mutate the same bytes, so a failure can be reproduced.
  std::mt19937_64 rng(0x5eed);
  for (const auto& b : sample_models()) {
    const std::string bytes = b.bytes();
    for (int round = 0; round < 6000; ++round) {
      std::string m = bytes;
      // Each round applies one to four edits to a fresh copy of the sample.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % m.size();
        // The four edit kinds are flipping one bit, overwriting a byte, inserting one to nine 0xff
        // bytes, and erasing one to four bytes.
        switch (rng() % 4) {
          case 0:
            m[at] = static_cast<char>(m[at] ^ (1u << (rng() % 8)));
            break;
          case 1:
            m[at] = static_cast<char>(rng());
            break;
          case 2:
            m.insert(at, std::string(1 + rng() % 9, static_cast<char>(0xff)));
            break;
          default:
            m.erase(at, 1 + rng() % 4);
            break;
        }
        // rng() % m.size() needs a non-empty string, so an erase that empties it is refilled with
        // a single zero byte.
        if (m.empty()) m.push_back('\0');
      }
      import_any(m);
    }
  }
}

// Structural damage the byte mutations rarely reach: extreme dims, raw data
// of the wrong length, external data, missing or reordered nodes, huge
// attribute values.
TEST(ImportFuzz, SeededStructuralMutations) {
  std::mt19937_64 rng(0xfeed);
  // These dims and attribute values probe sign, zero, and 32-bit and 64-bit overflow limits.
  const std::int64_t extremes[] = {-1, 0, 1, 3, 1ll << 31, 1ll << 62, INT64_MAX, INT64_MIN};
  for (const auto& b : sample_models()) {
    for (int round = 0; round < 2000; ++round) {
      onnx::ModelProto m = b.model();
      onnx::GraphProto* g = m.mutable_graph();
      // Three structural edits are made per round, each drawn from eight kinds.
      for (int e = 0; e < 3; ++e) {
        const std::int64_t extreme = extremes[rng() % std::size(extremes)];
        switch (rng() % 8) {
          case 0:
            if (g->initializer_size() > 0) {
              auto* t = g->mutable_initializer(static_cast<int>(rng() % g->initializer_size()));
              if (t->dims_size() > 0) t->set_dims(static_cast<int>(rng() % t->dims_size()), extreme);
            }
            break;
          case 1:
            if (g->initializer_size() > 0) {
              auto* t = g->mutable_initializer(static_cast<int>(rng() % g->initializer_size()));
              // Raw data of zero to 39 bytes is written regardless of the tensor's type and dims,
              // so its length usually disagrees with both.
              t->set_raw_data(std::string(rng() % 40, '\x3f'));
            }
            break;
          case 2:
            if (g->initializer_size() > 0)
              g->mutable_initializer(static_cast<int>(rng() % g->initializer_size()))
                  ->set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
            break;
          case 3: {
            // Sets one dimension of the first graph input to an extreme value.
            auto* dims = g->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
            if (dims->dim_size() > 0)
              dims->mutable_dim(static_cast<int>(rng() % dims->dim_size()))->set_dim_value(extreme);
            break;
          }
          case 4:
            // Swapping node 0 with another node can put a node before its producers.
            if (g->node_size() > 1) g->mutable_node()->SwapElements(0, static_cast<int>(rng() % g->node_size()));
            break;
          case 5:
            if (g->node_size() > 0) {
              auto* n = g->mutable_node(static_cast<int>(rng() % g->node_size()));
              // An input name becomes empty or "x", either dropping the input or pointing it at an
              // unknown value.
              if (n->input_size() > 0) n->set_input(static_cast<int>(rng() % n->input_size()), rng() % 2 ? "" : "x");
            }
            break;
          case 6:
            if (g->node_size() > 0) {
              auto* n = g->mutable_node(static_cast<int>(rng() % g->node_size()));
              for (auto& a : *n->mutable_attribute()) {
                if (a.has_i()) a.set_i(extreme);
                for (int k = 0; k < a.ints_size(); ++k) a.set_ints(k, extreme);
              }
            }
            break;
          default:
            if (g->initializer_size() > 0) {
              auto* t = g->mutable_initializer(static_cast<int>(rng() % g->initializer_size()));
              // The data type becomes any value from 0 to 25, mismatching the stored data.
              t->set_data_type(static_cast<std::int32_t>(rng() % 26));
            }
            break;
        }
      }
      // The model is serialized so it goes through the same byte-level import as the other tests.
      import_any(m.SerializeAsString());
    }
  }
}

}  // namespace
}  // namespace quarn_onnx

// Truncated, bit-flipped and random containers: each decodes to a container
// or fails with a decode error; none may crash or allocate without bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zek_program/container.h"
#include "zek_program/flat_program.h"
#include "zek_program/test_support.h"

namespace zek_program {
namespace {

namespace zp = zek::program;

// A container using every message of the schema.
ZekProgram sample() {
  ZekProgram p;
  auto* q = p.mutable_hardware()->mutable_quarn();
  q->set_version(3);
  auto* a = q->add_in_vek_adapters();
  a->mutable_data_fifo()->set_end_addr(65536);
  a->mutable_instr_fifo()->set_start_addr(12);
  q->add_out_vek_adapters()->set_adapter_id(1);
  for (int k = 0; k < 3; ++k) {
    auto* kernel = p.add_kernels();
    kernel->set_name("model_" + std::to_string(k));
    for (int w = 0; w < 4; ++w) {
      auto* c = kernel->add_constants();
      c->set_address(0x84000000u + 256u * w);
      for (int i = 0; i < 8; ++i) c->add_data_words(0x3F80u + i * w);
    }
    kernel->add_instructions()->add_data_words(0x34);
    auto* io = kernel->add_io_instrs();
    io->set_end(100);
    io->set_condition(-3);
    kernel->add_instr_fifos()->set_addr_space(3);
    kernel->add_instr_fifo_writes()->mutable_write_constant()->set_val(5);
    kernel->add_instr_fifo_writes()->mutable_write_input_address();
    kernel->set_min_num_timesteps(1);
  }
  p.add_instructions()->set_address(0x100000000ull);
  p.set_json_config("{\"version\":\"28.0.2\"}");
  p.set_producer_name("x");
  auto* init = p.add_init_data();
  init->set_raw_data(std::string("\0\1\2", 3));
  fill_required(p);
  return p;
}

// Decoding either fails with the decode lead-in or gives a container that
// encodes and decodes again to an equal container. The flat decoder fails
// with the same error or gives the same contents.
void decode_any(const std::vector<std::uint8_t>& bytes) {
  auto r = from_bytes_simple(bytes);
  auto flat = flat_from_bytes(bytes);
  ASSERT_EQ(r.has_value(), flat.has_value());
  if (!r) {
    EXPECT_EQ(flat.error().display(), r.error().display());
  } else {
    EXPECT_EQ(encode_to_vec(unflatten(*flat)), encode_to_vec(*r));
    EXPECT_TRUE(flat->equals(*r));
  }
  if (!r) {
    EXPECT_EQ(r.error().display().rfind("error decoding program at \"\": failed to decode Protobuf message: ", 0), 0u);
    // Every refusal comes from the schema check, never from the parser
    // behind it.
    EXPECT_TRUE(check_wire(bytes).has_value());
    return;
  }
  const auto again = encode_to_vec(*r);
  auto r2 = from_bytes_simple(again);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(encode_to_vec(*r2), again);
}

TEST(ContainerFuzz, SampleRoundTrips) {
  const ZekProgram p = sample();
  const auto bytes = encode_to_vec(p);
  auto back = from_bytes_simple(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(equal(*back, p));
  EXPECT_EQ(encode_to_vec(*back), bytes);
}

TEST(ContainerFuzz, EveryTruncation) {
  const auto bytes = encode_to_vec(sample());
  for (std::size_t n = 0; n < bytes.size(); ++n) decode_any(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
}

TEST(ContainerFuzz, EveryBitFlip) {
  const auto bytes = encode_to_vec(sample());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = bytes;
      flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
      decode_any(flipped);
    }
}

TEST(ContainerFuzz, RandomBytesAndSplices) {
  std::mt19937_64 rng(12345);
  const auto bytes = encode_to_vec(sample());
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> input;
    if (round % 2 == 0) {
      const std::size_t n = rng() % 64;
      for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      // The sample with a few random bytes overwritten, inserted or removed.
      input = bytes;
      for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 3) {
          case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
          default: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
      }
    }
    decode_any(input);
  }
}

TEST(ContainerFuzz, HugeDeclaredLengthsAllocateNothing) {
  // A length prefix of nearly 2^64 and a packed list that claims a huge size
  // fail before anything is allocated for them.
  const std::vector<std::uint8_t> huge = {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  auto r = from_bytes_simple(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "error decoding program at \"\": failed to decode Protobuf message: ZekProgram.kernels: buffer underflow");
  const std::vector<std::uint8_t> words = {0x1A, 0x07, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  decode_any(words);
}

}  // namespace
}  // namespace zek_program

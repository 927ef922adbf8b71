/*
 * Checks the container codec against wire bytes built by hand. The helpers `varint`, `key`, `cat`,
 * `ld` and `vi` assemble protobuf wire form byte by byte, so a test can state the exact bytes the
 * encoder must write or feed the decoder input that no encoder would produce. The decode tests
 * cover packed words, oneofs, unknown fields, raw enumeration numbers, error texts with their
 * field stacks, the group nesting limit, merging and long-form keys and lengths. Later tests check
 * the file functions and that the flat decoder gives either the same contents or the same error
 * text as the message decoder for each input.
 */
#include "zek_program/container.h"
#include "zek_program/flat_program.h"
#include "zek_program/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zek_program {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace zp = zek::program;

// Base-128 varint, low seven bits first, with the high bit set on every byte but the last: 300
// gives 0xAC 0x02, and any value below 128 is one byte. This is always the shortest form; padded
// forms come from `long_varint` further down.
Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits, so the byte is the next seven bits of `v` with the
    // continuation bit forced on.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The tag goes above the three wire-type bits: `key(2, 2)` is 0x12, the length-delimited key of
// field 2 that many error cases start with. Wire types used here are 0 varint, 1 fixed64, 2
// length-delimited, 3 start group, 4 end group and 5 fixed32.
Bytes key(std::uint32_t tag, std::uint32_t wire) { return varint((std::uint64_t{tag} << 3) | wire); }

// Joins the parts in the order given, so field order in a test's expected bytes is exactly the
// order of the list.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field.
Bytes ld(std::uint32_t tag, const Bytes& body) { return cat({key(tag, 2), varint(body.size()), body}); }
// A varint field: its key with wire type 0, then the value.
Bytes vi(std::uint32_t tag, std::uint64_t v) { return cat({key(tag, 0), varint(v)}); }

// The partial serializer does not insist that required fields are set, so a message still holding
// unset required fields can be encoded for comparison.
template <class M>
Bytes encode_message(const M& m) {
  std::string s = m.SerializePartialAsString();
  return Bytes(s.begin(), s.end());
}

// Records a failure when the bytes decode; the empty string it then returns also makes the
// caller's text comparison fail.
std::string decode_error(const Bytes& b) {
  auto r = from_bytes_simple(b);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().display();
}

// Field 1 is the hardware; even unset it goes out as key 0x0A and a zero length, and nothing else
// is written.
TEST(Encode, DefaultProgramIsTheHardwareKeyAlone) {
  EXPECT_EQ(encode_to_vec(ZekProgram()), (Bytes{0x0A, 0x00}));
}

TEST(Encode, RequiredFieldsAreWrittenEvenAtZero) {
  ZekProgram p;
  auto* io = p.add_kernels()->add_io_instrs();
  io->set_index(0);
  io->set_start(0);
  io->set_end(0);
  io->set_adapter_id(0);
  io->set_zek_len(0);
  io->set_condition(0);
  io->set_slice_type(0);
  io->set_io_type(0);
  io->set_tensor_visibility(0);
  Bytes io_bytes;
  // Each of the nine fields is a one-byte key and a one-byte zero, hence 18 bytes.
  for (std::uint32_t f = 1; f <= 9; ++f) io_bytes = cat({io_bytes, vi(f, 0)});
  EXPECT_EQ(io_bytes.size(), 18u);
  // kernel: name "", io_instrs, min_num_timesteps 0.
  const Bytes kernel = cat({ld(1, {}), ld(4, io_bytes), vi(7, 0)});
  // The empty hardware comes first, then the kernel as field 2.
  EXPECT_EQ(encode_to_vec(p), cat({ld(1, {}), ld(2, kernel)}));

  // A negative enumeration number takes ten bytes.
  zp::ZekIo neg;
  // Fills the other eight fields so each is written at two bytes.
  fill_required(neg);
  neg.set_condition(-1);
  const Bytes b = encode_message(neg);
  // An enumeration is a signed number, so -1 is sign-extended to 64 bits and takes a ten-byte
  // varint; with its one-byte key that is 11 bytes beside the other eight fields' 16.
  EXPECT_EQ(b.size(), 8 * 2 + 1 + 10u);
}

TEST(Encode, WriteDataAndAdapters) {
  zp::WriteData w;
  w.set_address(16);
  w.set_accelerator_id(0);
  // Field 2, the words, is absent while the list is empty.
  EXPECT_EQ(encode_message(w), cat({vi(1, 16), vi(3, 0)}));
  w.add_data_words(5);
  w.add_data_words(300);
  // Words go out unpacked, one key each, and 300 takes two bytes.
  EXPECT_EQ(encode_message(w), cat({vi(1, 16), vi(2, 5), vi(2, 300), vi(3, 0)}));

  // data_fifo and meta are written when all-default; instr_fifo only when set.
  ZekProgram p;
  auto* a = p.mutable_hardware()->mutable_quarn()->add_in_vek_adapters();
  a->set_adapter_id(2);
  // The region's field 3 is written as 1 though nothing set it, so its default is 1 rather than 0.
  const Bytes region = cat({vi(1, 0), vi(2, 0), vi(3, 1), vi(4, 0)});
  const Bytes adapter = cat({vi(1, 2), ld(2, region), ld(3, region)});
  // The out-adapter list (field 3) is empty and so absent; numbers 5 to 8 are not used in QuarnHw.
  const Bytes quarn = cat({vi(1, 0), ld(2, adapter), vi(4, 0), vi(9, 0), vi(10, 0), vi(11, 0), vi(12, 0), vi(13, 0)});
  // The quarn description sits in field 5 of the hardware message.
  EXPECT_EQ(encode_to_vec(p), ld(1, ld(5, quarn)));
}

TEST(Decode, PackedAndUnpackedWordsAgree) {
  const Bytes unpacked = ld(3, cat({vi(1, 8), vi(2, 1), vi(2, 70000), vi(3, 0)}));
  // The same two words, once as two keys and once in one length-delimited field; 70000 takes three
  // bytes.
  const Bytes packed = ld(3, cat({vi(1, 8), ld(2, cat({varint(1), varint(70000)})), vi(3, 0)}));
  auto a = from_bytes_simple(unpacked);
  auto b = from_bytes_simple(packed);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(equal(*a, *b));
  ASSERT_EQ(a->instructions(0).data_words_size(), 2);
  EXPECT_EQ(a->instructions(0).data_words(1), 70000u);
  // Re-encoded one key per word.
  EXPECT_EQ(encode_to_vec(*b), cat({ld(1, {}), unpacked}));
}

TEST(Decode, EmptyOneofMemberRoundTrips) {
  ZekProgram p;
  auto* w = p.add_kernels()->add_instr_fifo_writes();
  w->mutable_write_output_length();
  const Bytes bytes = encode_to_vec(p);
  // The member is its key and a zero length.
  const Bytes fifo = cat({vi(1, 0), ld(8, {}), vi(10, 0), vi(13, 0)});
  // The kernel's fields go out by number: name 1, `min_num_timesteps` 7, then the fifo write in
  // field 8, although the test set only the write.
  EXPECT_EQ(bytes, cat({ld(1, {}), ld(2, cat({ld(1, {}), vi(7, 0), ld(8, fifo)}))}));
  auto back = from_bytes_simple(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kernels(0).instr_fifo_writes(0).write_case(), zp::InstrFifoWrite::kWriteOutputLength);
  EXPECT_TRUE(equal(*back, p));
}

TEST(Decode, UnknownFieldsAreDroppedAndMissingRequiredFieldsDefaulted) {
  // Unknown fields of every wire type at the top level and inside QuarnHw
  // (numbers 5 to 8 are not used there), including a nested group.
  const Bytes group = cat({key(40, 3), vi(41, 1), key(42, 3), key(42, 4), key(40, 4)});
  // One unknown field of each wire type: varint 20, fixed64 21, fixed32 22, length-delimited 23,
  // then the group.
  const Bytes unknown = cat({vi(20, 9), key(21, 1), Bytes(8, 0xFF), key(22, 5), Bytes(4, 0xEE), ld(23, {1, 2, 3}),
                             group});
  // Field 6 is unused in QuarnHw, so the 77 is dropped while `version` 3 and `num_cores` 4 around
  // it are kept.
  const Bytes quarn = cat({vi(1, 3), vi(6, 77), unknown, vi(10, 4)});
  const Bytes input = cat({unknown, ld(1, ld(5, quarn)), unknown, ld(4, Bytes{'{', '}'})});
  auto p = from_bytes_simple(input);
  ASSERT_TRUE(p) << p.error().display();
  ZekProgram expected;
  auto* q = expected.mutable_hardware()->mutable_quarn();
  q->set_version(3);
  q->set_num_cores(4);
  expected.set_json_config("{}");
  // `expected` was never filled, yet it equals the decoded program, whose absent required fields
  // were set to defaults.
  EXPECT_TRUE(equal(*p, expected));
  // Required fields that were absent are present after decoding.
  EXPECT_TRUE(p->hardware().quarn().has_page_bits());
  // Encoding writes every required field anyway, so the filled and unfilled programs give the same
  // bytes.
  EXPECT_EQ(encode_to_vec(*p), encode_to_vec(expected));
}

TEST(Decode, EnumerationNumbersAreKeptRaw) {
  ZekProgram p;
  auto* io = p.add_kernels()->add_io_instrs();
  fill_required(p);
  io->set_condition(12);
  io->set_slice_type(5);
  // Both 0 and 7 read as `ExternalTensor` through the typed view, while the raw field keeps the
  // number that was written.
  for (int visibility : {0, 7}) {
    io->set_tensor_visibility(visibility);
    const Bytes bytes = encode_to_vec(p);
    auto back = from_bytes_simple(bytes);
    ASSERT_TRUE(back);
    const auto& got = back->kernels(0).io_instrs(0);
    EXPECT_EQ(got.tensor_visibility(), visibility);
    EXPECT_EQ(tensor_visibility(got), zp::ExternalTensor);
    EXPECT_EQ(condition(got), zp::Always);
    EXPECT_EQ(got.condition(), 12);
    // The numbers 12 and 5 lie outside their enumerations, so the typed views fall back to
    // `Always` and `Fp16`, the defaults.
    EXPECT_EQ(slice_type(got), zp::Fp16);
    // The raw numbers are written back as they came, so the bytes round-trip exactly.
    EXPECT_EQ(encode_to_vec(*back), bytes);
  }
  // Raw numbers take part in equality.
  ZekProgram q = p;
  q.mutable_kernels(0)->mutable_io_instrs(0)->set_condition(0);
  // Only the raw condition differs, 12 against 0, and `equal` still tells the programs apart.
  EXPECT_FALSE(equal(p, q));
}

TEST(Decode, ErrorTexts) {
  // Two ZekIo fields, 1 and 2 (`start`), four bytes in all.
  const Bytes io1 = cat({vi(1, 0), vi(2, 1)});
  struct Case {
    const char* what;
    Bytes input;
    std::string expected;
  };
  // The expected texts list the (message, field) pairs innermost first, each followed by a colon,
  // before the description.
  const std::vector<Case> cases = {
      {"varint cut in the second transfer", cat({key(2, 2), varint(2 + io1.size() + 4), ld(4, io1), key(4, 2), varint(2),
                                                key(2, 0), Bytes{0x80}}),
       "ZekIo.start: ZekKernel.io_instrs: ZekProgram.kernels: invalid varint"},
      {"length beyond the input", cat({key(2, 2), varint(10), Bytes{0x0A}}), "ZekProgram.kernels: buffer underflow"},
      {"nested length beyond the input", cat({key(2, 2), varint(3), key(1, 2), varint(5), Bytes{'a'}}),
       "ZekKernel.name: ZekProgram.kernels: buffer underflow"},
      {"field running past its message",
       cat({ld(2, cat({key(7, 0)})), Bytes{0x05}}), "ZekProgram.kernels: delimited length exceeded"},
      {"wire type", ld(2, ld(4, ld(2, {}))),
       "ZekIo.start: ZekKernel.io_instrs: ZekProgram.kernels: invalid wire type: LengthDelimited (expected Varint)"},
      {"message as varint", vi(1, 0), "ZekProgram.hardware: invalid wire type: Varint (expected LengthDelimited)"},
      {"inside the hardware oneof", ld(1, ld(5, cat({key(1, 5), Bytes(4, 0)}))),
       "QuarnHw.version: Hw.hardware_type: ZekProgram.hardware: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"inside the fifo-write oneof", ld(2, ld(8, ld(9, ld(1, {})))),
       "WriteConstant.val: InstrFifoWrite.write: ZekKernel.instr_fifo_writes: ZekProgram.kernels: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"words wider than 32 bits are cut", ld(3, vi(2, 0x1FFFFFFFFull)), ""},
      {"key too large", varint(0x100000000ull), "invalid key value: 4294967296"},
      {"wire type 6", varint(14), "invalid wire type value: 6"},
      {"tag 0", varint(2), "invalid tag value: 0"},
      {"lone end group", key(30, 4), "unexpected end group tag"},
      {"end group of another number", cat({key(30, 3), key(31, 4)}), "unexpected end group tag"},
      {"known field as end group", key(4, 4), "ZekProgram.json_config: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"eleven-byte varint", cat({key(20, 0), Bytes(10, 0xFF), Bytes{0x01}}), "invalid varint"},
      {"tenth byte too large", cat({key(20, 0), Bytes(9, 0xFF), Bytes{0x02}}), "invalid varint"},
      {"not UTF-8", ld(4, Bytes{0xC0, 0x80}), "ZekProgram.json_config: invalid string value: data is not UTF-8 encoded"},
      {"surrogate", ld(5, Bytes{0xED, 0xA0, 0x80}), "ZekProgram.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"packed words running past", ld(3, cat({key(2, 2), varint(1), Bytes{0x80, 0x01}})),
       "WriteData.data_words: ZekProgram.instructions: delimited length exceeded"},
      {"words as fixed32", ld(3, cat({key(2, 5), Bytes(4, 0)})),
       "WriteData.data_words: ZekProgram.instructions: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"truncated fixed64", cat({key(20, 1), Bytes(7, 0)}), "buffer underflow"},
      {"unterminated group", cat({key(30, 3), vi(1, 1)}), "invalid varint"},
  };
  // An empty expected text marks an input that must decode, such as the 33-bit word that is cut to
  // 32 bits instead of refused.
  for (const auto& c : cases) {
    auto r = from_bytes_simple(c.input);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), "error decoding program at \"\": failed to decode Protobuf message: " + c.expected)
        << c.what;
  }
}

TEST(Decode, NestingLimit) {
  // Unknown groups nested 100 deep below the top level are skipped; one more
  // level is refused.
  auto nested = [](int depth) {
    // `depth` start-group keys of field 30 followed by as many end keys, so `nested(2)` is start,
    // start, end, end.
    Bytes b;
    for (int i = 0; i < depth; ++i) b = cat({b, key(30, 3)});
    for (int i = 0; i < depth; ++i) b = cat({b, key(30, 4)});
    return b;
  };
  // At the top level 100 open groups are the most accepted.
  auto ok = from_bytes_simple(nested(100));
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(decode_error(nested(101)),
            "error decoding program at \"\": failed to decode Protobuf message: recursion limit reached");
}

TEST(Decode, LaterValuesWinAndMessagesMerge) {
  // `json_config` appears twice, so the later "b" wins; the hardware appears three times, and its
  // last copy holds a different oneof member, field 6.
  const Bytes input = cat({ld(4, Bytes{'a'}), ld(1, ld(5, vi(1, 3))), ld(4, Bytes{'b'}), ld(1, ld(5, vi(10, 2))),
                           ld(1, ld(6, vi(1, 9)))});
  auto p = from_bytes_simple(input);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->json_config(), "b");
  // A different oneof member replaces the held one.
  EXPECT_EQ(p->hardware().hardware_type_case(), zp::Hw::kQuarnTrees);
  // The quarn version 3 given earlier is lost with the member it belonged to.
  EXPECT_EQ(p->hardware().quarn_trees().version(), 9u);

  // The same member twice merges: `version` from the first copy and `num_cores` from the second
  // are both kept.
  auto q = from_bytes_simple(cat({ld(1, ld(5, vi(1, 3))), ld(1, ld(5, vi(10, 2)))}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->hardware().quarn().version(), 3u);
  EXPECT_EQ(q->hardware().quarn().num_cores(), 2u);
}

TEST(HardwareText, RendersTheHeldDescription) {
  zp::Hw hw;
  // A hardware message with no member set prints as "None".
  EXPECT_EQ(hardware_type_debug(hw), "None");
  auto* q = hw.mutable_quarn_trees();
  // The first fill sets the new QuarnHw's required fields; the second, after an adapter is added,
  // sets the adapter's, while the optional `instr_fifo` stays unset and prints "None".
  fill_required(hw);
  q->set_version(3);
  auto* a = q->add_in_vek_adapters();
  fill_required(hw);
  a->mutable_data_fifo()->set_end_addr(65536);
  a->mutable_data_fifo()->set_addr_space(zp::Hps);
  // A number outside the enumeration prints as the number, as 9 does here, where `Hps` prints by
  // name.
  a->mutable_meta()->set_addr_space(9);
  EXPECT_EQ(hardware_type_debug(hw),
            "Some(QuarnTrees(QuarnHw { version: 3, in_vek_adapters: [VekAdapter { adapter_id: 0, data_fifo: "
            "AddrRegion { accelerator_id: 0, start_addr: 0, end_addr: 65536, addr_space: Hps }, meta: AddrRegion { "
            "accelerator_id: 0, start_addr: 0, end_addr: 0, addr_space: 9 }, instr_fifo: None }], out_vek_adapters: "
            "[], row_parallelism: 0, hps_bus_bytes: 0, num_cores: 0, extended_base: 0, page_select: 0, page_bits: 0 "
            "}))");
  zp::Hw lyx;
  lyx.mutable_lyx();
  fill_required(lyx);
  // An empty LyxHw after filling prints every field as zero and every list as empty.
  EXPECT_EQ(hardware_type_debug(lyx),
            "Some(Lyx(LyxHw { version: 0, in_vek_adapters: [], out_vek_adapters: [], row_parallelism: 0, "
            "dot_product_width: 0, block_float_block_size: 0, activation_register_depth: 0, "
            "accumulator_store_depth: 0, hps_bus_bytes: 0, min_batch_size: 0, max_batch_size: 0, num_rows: 0, "
            "num_cols: 0 }))");
}

TEST(Files, WriteReadAndErrors) {
  const std::string dir = testing::TempDir();
  // The file lives in the test's temporary directory and is removed at the end.
  const std::string path = dir + "/container_test_program.quarn";
  ZekProgram p;
  p.set_json_config("{\"x\":1}");
  p.add_instructions()->add_data_words(7);
  ASSERT_TRUE(write_to_path(p, path));
  auto back = read_from_path(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(equal(*back, p));

  // A directory cannot be opened for writing.
  auto werr = write_to_path(p, dir);
  ASSERT_FALSE(werr);
  EXPECT_EQ(werr.error().display().rfind("error opening program file at \"" + dir + "\": ", 0), 0u);

  auto missing = read_from_path(dir + "/no_such_program.quarn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("error reading program at \"" + dir + "/no_such_program.quarn\": ", 0),
            0u);

  // Overwrites the file with key 0x12 (kernels, length-delimited) declaring five bytes that are
  // not there.
  std::ofstream(path, std::ios::binary) << std::string("\x12\x05", 2);
  auto bad = read_from_path(path);
  ASSERT_FALSE(bad);
  // The decode error names the file path, where decoding a byte string leaves it empty.
  EXPECT_EQ(bad.error().display(), "error decoding program at \"" + path +
                                       "\": failed to decode Protobuf message: ZekProgram.kernels: buffer underflow");
  std::remove(path.c_str());
}

// The flat decoder against the message decoder: the same error, or the same
// contents.
void expect_flat_agrees(const Bytes& input, const char* what) {
  auto message = from_bytes_simple(input);
  auto flat = flat_from_bytes(input);
  // The two decoders must succeed or fail together; on failure even the full message texts must
  // match.
  ASSERT_EQ(flat.has_value(), message.has_value()) << what;
  if (!message) {
    EXPECT_EQ(flat.error().display(), message.error().display()) << what;
    return;
  }
  // On success the flat result is compared twice: through its conversion back to a message and
  // encoding, and directly through `equals`.
  EXPECT_EQ(encode_to_vec(unflatten(*flat)), encode_to_vec(*message)) << what;
  EXPECT_TRUE(flat->equals(*message)) << what;
}

TEST(Flat, DecodesAsTheMessageDecoderDoes) {
  // One write with address, two words (7 and 300) and accelerator 0.
  const Bytes write = cat({vi(1, 0x84000000u), vi(2, 7), vi(2, 300), vi(3, 0)});
  const Bytes group = cat({key(40, 3), vi(41, 1), key(42, 3), key(42, 4), key(40, 4)});
  auto nested = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b = cat({b, key(30, 3)});
    for (int i = 0; i < depth; ++i) b = cat({b, key(30, 4)});
    return b;
  };
  struct Case {
    const char* what;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"kernel with writes", ld(2, cat({ld(1, Bytes{'k'}), ld(2, write), ld(3, write), vi(7, 1)}))},
      {"lists and other fields interleaved",
       ld(2, cat({ld(3, write), ld(1, Bytes{'a'}), ld(2, vi(2, 1)), ld(4, vi(3, 4)), ld(3, vi(2, 2)),
                  ld(1, Bytes{'b'}), ld(2, vi(2, 3))}))},
      {"packed and unpacked words mixed, fields repeated",
       ld(2, ld(2, cat({vi(2, 1), vi(1, 8), ld(2, cat({varint(2), varint(70000)})), vi(3, 5), vi(2, 4), vi(1, 16),
                        vi(3, 0x100000002ull)})))},
      {"words wider than 32 bits are cut", ld(2, ld(2, cat({vi(2, 0x1FFFFFFFFull), ld(2, varint(0x300000004ull))})))},
      {"unknown fields in writes, kernels and the top level",
       cat({vi(20, 1), ld(2, cat({group, ld(2, cat({group, vi(9, 3), write, ld(23, {1, 2})})), vi(11, 2)})), group})},
      {"empty writes and an empty kernel", cat({ld(2, ld(2, {})), ld(2, {}), ld(2, ld(3, {}))})},
      {"kernels between top-level fields",
       cat({ld(3, write), ld(2, ld(2, write)), ld(4, Bytes{'{', '}'}), ld(2, ld(1, Bytes{'x'})), ld(3, vi(2, 9))})},
      {"groups nested to the limit in a kernel", ld(2, nested(99))},
      {"groups nested past the limit in a kernel", ld(2, nested(100))},
      {"groups nested to the limit in a write", ld(2, ld(2, nested(98)))},
      {"groups nested past the limit in a write", ld(2, ld(2, nested(99)))},
      {"groups nested to the limit at the top", nested(100)},
      {"a write cut short", ld(2, cat({key(2, 2), varint(4), vi(2, 1)}))},
      {"words as fixed32", ld(2, ld(2, cat({key(2, 5), Bytes(4, 0)})))},
      {"a bad string in a kernel", ld(2, ld(1, Bytes{0xC0, 0x80}))},
  };
  for (const auto& c : cases) expect_flat_agrees(c.input, c.what);

  // The nesting below the limit decodes, one level more fails; the kernel's
  // writes beside deep groups are kept.
  auto deep = flat_from_bytes(ld(2, cat({ld(2, write), nested(99)})));
  // With 99 groups in the kernel, the write placed before them is still decoded.
  ASSERT_TRUE(deep) << deep.error().display();
  ASSERT_EQ(deep->constants(0).size(), 1u);
  // The kernel's field 2 list is the flat program's `constants`; the write's words 7 and 300 are
  // kept in order.
  EXPECT_EQ(std::vector<std::uint32_t>(deep->constants(0)[0].words.begin(), deep->constants(0)[0].words.end()),
            (std::vector<std::uint32_t>{7, 300}));
  EXPECT_FALSE(flat_from_bytes(ld(2, nested(100))));
}

// A key or a length may take any varint form of up to ten bytes: both
// decoders read such input as the same input with the shortest forms, also
// where an embedded message's length shrinks because its own fields' do.
TEST(Decode, KeysAndLengthsInLongFormsReadAsInShortForms) {
  // `v` in `n` bytes.
  auto long_varint = [](std::uint64_t v, std::size_t n) {
    // Each byte takes the next seven bits of `v` with the continuation bit set, so once `v` runs
    // out the padding bytes are 0x80: `long_varint(0, 7)` is six 0x80 bytes and a 0x00.
    Bytes out;
    for (std::size_t i = 0; i + 1 < n; ++i, v >>= 7) out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
    return out;
  };
  auto long_key = [&](std::uint32_t tag, std::uint32_t wire, std::size_t n) {
    return long_varint((std::uint64_t{tag} << 3) | wire, n);
  };
  auto long_ld = [&](std::uint32_t tag, const Bytes& body, std::size_t n) {
    return cat({key(tag, 2), long_varint(body.size(), n), body});
  };
  const Bytes write = cat({vi(1, 64), vi(2, 7), vi(2, 300), vi(3, 1)});
  // The keys of fields 2 and 3 take six and ten bytes; values stay in short form.
  const Bytes long_write = cat({vi(1, 64), long_key(2, 0, 6), varint(7), vi(2, 300), long_key(3, 0, 10), varint(1)});
  const Bytes hardware = ld(5, cat({vi(1, 3), vi(10, 2)}));
  struct Case {
    const char* what;
    Bytes long_form, short_form;
  };
  const std::vector<Case> cases = {
      {"an empty kernel's length in seven bytes", long_ld(2, {}, 7), ld(2, {})},
      {"the hardware's lengths in six and ten bytes", long_ld(1, long_ld(5, cat({vi(1, 3), vi(10, 2)}), 10), 6),
       ld(1, hardware)},
      {"keys in six to ten bytes in a write", ld(2, ld(2, long_write)), ld(2, ld(2, write))},
      {"a write's length in eight bytes beside a transfer's", ld(2, cat({long_ld(2, write, 8), long_ld(4, vi(3, 4), 6)})),
       ld(2, cat({ld(2, write), ld(4, vi(3, 4))}))},
      {"packed words, a string and an unknown field with long lengths",
       cat({long_ld(5, Bytes{'q'}, 9), long_ld(30, Bytes{1, 2}, 6),
            ld(2, ld(3, cat({long_ld(2, cat({varint(5), varint(70000)}), 7)})))}),
       cat({ld(5, Bytes{'q'}), ld(30, Bytes{1, 2}), ld(2, ld(3, ld(2, cat({varint(5), varint(70000)}))))})},
      {"an unknown group's keys in long forms",
       cat({long_key(40, 3, 6), long_key(41, 0, 7), varint(1), long_key(40, 4, 6), ld(2, ld(1, Bytes{'k'}))}),
       cat({key(40, 3), vi(41, 1), key(40, 4), ld(2, ld(1, Bytes{'k'}))})},
  };
  // The short form must decode; the long form must decode to a program that encodes to the same
  // bytes, and the flat decoder must agree with the message decoder on the long form.
  for (const auto& c : cases) {
    auto want = from_bytes_simple(c.short_form);
    ASSERT_TRUE(want) << c.what << ": " << want.error().display();
    auto message = from_bytes_simple(c.long_form);
    ASSERT_TRUE(message) << c.what << ": " << message.error().display();
    EXPECT_EQ(encode_to_vec(*message), encode_to_vec(*want)) << c.what;
    expect_flat_agrees(c.long_form, c.what);
  }
  // A varint longer than ten bytes stays an error, in a key and in a length.
  EXPECT_EQ(decode_error(cat({long_key(2, 2, 11), varint(0)})),
            "error decoding program at \"\": failed to decode Protobuf message: invalid varint");
  EXPECT_EQ(decode_error(long_ld(2, {}, 11)),
            "error decoding program at \"\": failed to decode Protobuf message: ZekProgram.kernels: invalid varint");
}

TEST(Flat, ViewOfAMessageEqualsItAndSeesEveryChange) {
  ZekProgram p;
  p.mutable_hardware()->mutable_quarn()->set_version(3);
  p.set_json_config("{}");
  p.add_instructions()->set_address(4);
  for (int k = 0; k < 2; ++k) {
    auto* kernel = p.add_kernels();
    kernel->set_name("m" + std::to_string(k));
    for (int w = 0; w < 3; ++w) {
      auto* c = kernel->add_constants();
      c->set_address(256u * w);
      for (std::uint32_t i = 0; i < 4; ++i) c->add_data_words(i * w);
    }
    kernel->add_instructions()->add_data_words(0x34);
    kernel->add_io_instrs()->set_end(10);
    kernel->add_instr_fifos()->set_addr_space(3);
    kernel->add_instr_fifo_writes()->mutable_write_constant()->set_val(5);
    kernel->set_min_num_timesteps(1);
  }
  p.set_producer_name("x");
  p.set_producer_version("y");
  p.add_init_data()->set_raw_data("z");
  // Fills required fields so every comparison below works on a complete message.
  fill_required(p);

  // The flat program is built from the message, compared with it, converted back and also decoded
  // from the message's bytes; all three routes must agree.
  const FlatProgram flat = FlatProgram::view_of(p);
  EXPECT_TRUE(flat.equals(p));
  EXPECT_EQ(encode_to_vec(unflatten(flat)), encode_to_vec(p));
  auto decoded = flat_from_bytes(encode_to_vec(p));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->equals(p));

  using Change = void (*)(ZekProgram&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"a word", [](ZekProgram& q) { q.mutable_kernels(1)->mutable_constants(2)->set_data_words(3, 9); }},
      {"an address", [](ZekProgram& q) { q.mutable_kernels(0)->mutable_constants(1)->set_address(8); }},
      {"an accelerator", [](ZekProgram& q) { q.mutable_kernels(0)->mutable_instructions(0)->set_accelerator_id(1); }},
      {"one word more", [](ZekProgram& q) { q.mutable_kernels(0)->mutable_instructions(0)->add_data_words(0); }},
      {"one write more", [](ZekProgram& q) { q.mutable_kernels(1)->add_instructions()->set_address(0); }},
      {"one write less", [](ZekProgram& q) { q.mutable_kernels(1)->mutable_constants()->RemoveLast(); }},
      {"writes moved between the lists",
       [](ZekProgram& q) {
         auto* k = q.mutable_kernels(0);
         *k->add_instructions() = k->constants(2);
         k->mutable_constants()->RemoveLast();
       }},
      {"a kernel name", [](ZekProgram& q) { q.mutable_kernels(1)->set_name("other"); }},
      {"a transfer", [](ZekProgram& q) { q.mutable_kernels(0)->mutable_io_instrs(0)->set_end(11); }},
      {"the metadata", [](ZekProgram& q) { q.clear_json_config(); }},
      {"a program-wide write", [](ZekProgram& q) { q.mutable_instructions(0)->set_address(0); }},
      {"a kernel less", [](ZekProgram& q) { q.mutable_kernels()->RemoveLast(); }},
  };
  for (const auto& [what, change] : changes) {
    ZekProgram q = p;
    change(q);
    EXPECT_FALSE(equal(q, p)) << what;
    EXPECT_FALSE(flat.equals(q)) << what;
    EXPECT_FALSE(decoded->equals(q)) << what;
  }
}

TEST(Flat, FilesAndErrorsAsTheMessageReader) {
  const std::string path = testing::TempDir() + "/flat_program_test.quarn";
  // The same underflowing bytes as the file test above; the flat reader must fail with the
  // identical text, path included.
  std::ofstream(path, std::ios::binary) << std::string("\x12\x05", 2);
  auto bad = read_flat_from_path(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), read_from_path(path).error().display());
  ZekProgram p;
  p.add_kernels()->add_constants()->add_data_words(5);
  ASSERT_TRUE(write_to_path(p, path));
  auto good = read_flat_from_path(path);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->equals(p));
  // A missing file gives the same read error from both readers.
  auto missing = read_flat_from_path(path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), read_from_path(path + ".missing").error().display());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zek_program

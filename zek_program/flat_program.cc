#include "zek_program/flat_program.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/stop.h"
#include "zek_program/wire.h"

namespace zek_program {

namespace {

namespace pb = google::protobuf;
using wire::Cursor;

// The parser's nesting budget at the top level; a kernel's own fields sit
// one level below it.
constexpr int kTopLevelBudget = 100;

// Field numbers of the flat parts.
constexpr std::uint32_t kKernels = 2;        // ZekProgram.kernels
constexpr std::uint32_t kConstants = 2;      // ZekKernel.constants
constexpr std::uint32_t kInstructions = 3;   // ZekKernel.instructions
constexpr std::uint32_t kAddress = 1;        // WriteData.address
constexpr std::uint32_t kDataWords = 2;      // WriteData.data_words
constexpr std::uint32_t kAcceleratorId = 3;  // WriteData.accelerator_id

[[noreturn]] void disagree() { base::stop("internal error: flat decoding disagrees with the container's schema check"); }

}  // namespace

// Walks bytes the schema check has accepted. What is kept flat is read here;
// every other run of fields goes to the protobuf parser, merged into the
// header in the order the fields come, which is what parsing the whole
// container at once gives.
class FlatDecoder {
 public:
  explicit FlatDecoder(FlatProgram& out) : out_(out) {}

  // False when the parser refuses a part of the header.
  bool run(const std::uint8_t* begin, const std::uint8_t* end) {
    // Nearly every byte of a large container is a word of a memory write,
    // and a word takes at least two bytes (its key and value), mostly four.
    out_.words_.room(static_cast<std::size_t>(end - begin) / 4);
    Cursor in{begin, end};
    const std::uint8_t* pending = begin;  // start of the fields not yet merged
    while (in.pos < in.end) {
      const std::uint8_t* field = in.pos;
      const auto [tag, wire] = key(in);
      if (tag != kKernels || wire != wire::LengthDelimited) {
        skip(in, tag, wire);
        continue;
      }
      if (!merge(out_.header_, pending, field, kTopLevelBudget)) return false;
      const auto [body_begin, body_end] = delimited(in);
      if (!kernel(body_begin, body_end)) return false;
      pending = in.pos;
    }
    if (!merge(out_.header_, pending, end, kTopLevelBudget)) return false;

    // The words are all decoded: the views may point at them now.
    for (std::size_t k = 0; k < out_.kernels_.size(); ++k) {
      point(out_.kernels_[k].constants, ranges_[k].constants);
      point(out_.kernels_[k].instructions, ranges_[k].instructions);
    }
    out_.header_.DiscardUnknownFields();
    fill_required(out_.header_);
    return true;
  }

 private:
  // Where each write's words lie in the word array, by list.
  struct Range {
    std::size_t start = 0, count = 0;
  };
  struct Ranges {
    std::vector<Range> constants, instructions;
  };

  static std::pair<std::uint32_t, std::uint32_t> key(Cursor& in) {
    std::uint64_t k = 0;
    if (!in.varint(k)) disagree();
    return {static_cast<std::uint32_t>(k) >> 3, static_cast<std::uint32_t>(k & 7)};
  }

  static std::uint64_t varint(Cursor& in) {
    std::uint64_t v = 0;
    if (!in.varint(v)) disagree();
    return v;
  }

  static std::pair<const std::uint8_t*, const std::uint8_t*> delimited(Cursor& in) {
    const std::uint64_t len = varint(in);
    if (len > in.remaining()) disagree();
    const std::uint8_t* begin = in.pos;
    in.pos += len;
    return {begin, in.pos};
  }

  // A field of any number, skipped by its wire type.
  static void skip(Cursor& in, std::uint32_t tag, std::uint32_t wire) {
    std::uint64_t len = 0;
    switch (wire) {
      case wire::Varint: varint(in); return;
      case wire::SixtyFourBit: len = 8; break;
      case wire::ThirtyTwoBit: len = 4; break;
      case wire::LengthDelimited: len = varint(in); break;
      case wire::StartGroup:
        for (;;) {
          const auto [inner_tag, inner_wire] = key(in);
          if (inner_wire == wire::EndGroup) {
            if (inner_tag != tag) disagree();
            return;
          }
          skip(in, inner_tag, inner_wire);
        }
      default: disagree();
    }
    if (len > in.remaining()) disagree();
    in.pos += len;
  }

  // The fields [begin, end) merged into `m` by the parser, with the nesting
  // budget the whole container's parse would have left at that depth.
  static bool merge(pb::Message& m, const std::uint8_t* begin, const std::uint8_t* end, int budget) {
    if (begin == end) return true;
    pb::io::CodedInputStream input(begin, static_cast<int>(end - begin));
    input.SetRecursionLimit(budget);
    return m.MergePartialFromCodedStream(&input);
  }

  bool kernel(const std::uint8_t* begin, const std::uint8_t* end) {
    zek::program::ZekKernel& header = *out_.header_.add_kernels();
    FlatProgram::KernelWrites& writes = out_.kernels_.emplace_back();
    Ranges& ranges = ranges_.emplace_back();
    Cursor in{begin, end};
    const std::uint8_t* pending = begin;
    while (in.pos < in.end) {
      const std::uint8_t* field = in.pos;
      const auto [tag, wire] = key(in);
      if ((tag != kConstants && tag != kInstructions) || wire != wire::LengthDelimited) {
        skip(in, tag, wire);
        continue;
      }
      if (!merge(header, pending, field, kTopLevelBudget - 1)) return false;
      const auto [body_begin, body_end] = delimited(in);
      const bool constants = tag == kConstants;
      (constants ? writes.constants : writes.instructions).push_back(write_data(body_begin, body_end));
      (constants ? ranges.constants : ranges.instructions).push_back(last_);
      pending = in.pos;
    }
    return merge(header, pending, end, kTopLevelBudget - 1);
  }

  // A write's address and accelerator (the last of each wins) and its words
  // appended to the word array (unpacked and packed alike, cut to 32 bits
  // as the parser cuts them); where the words lie is left in `last_`, since
  // the array may still move.
  WriteView write_data(const std::uint8_t* begin, const std::uint8_t* end) {
    WriteView w;
    // A word takes at least one byte of the body.
    std::uint32_t* const first = out_.words_.room(static_cast<std::size_t>(end - begin));
    std::uint32_t* words = first;
    Cursor in{begin, end};
    while (in.pos < in.end) {
      if (*in.pos == ((kDataWords << 3) | wire::Varint)) {  // the common field, one key per word
        ++in.pos;
        *words++ = static_cast<std::uint32_t>(varint(in));
        continue;
      }
      const auto [tag, wire] = key(in);
      if (tag == kDataWords && wire == wire::LengthDelimited) {
        const auto [packed_begin, packed_end] = delimited(in);
        Cursor packed{packed_begin, packed_end};
        while (packed.pos < packed.end) *words++ = static_cast<std::uint32_t>(varint(packed));
      } else if (tag == kAddress && wire == wire::Varint) {
        w.address = varint(in);
      } else if (tag == kAcceleratorId && wire == wire::Varint) {
        w.accelerator_id = static_cast<std::uint32_t>(varint(in));
      } else if (tag == kAddress || tag == kDataWords || tag == kAcceleratorId) {
        disagree();
      } else {
        skip(in, tag, wire);
      }
    }
    const auto count = static_cast<std::size_t>(words - first);
    last_ = Range{out_.words_.size(), count};
    out_.words_.added(count);
    return w;
  }

  void point(std::vector<WriteView>& views, const std::vector<Range>& ranges) const {
    const std::span<const std::uint32_t> all(out_.words_.data(), out_.words_.size());
    for (std::size_t i = 0; i < views.size(); ++i) views[i].words = all.subspan(ranges[i].start, ranges[i].count);
  }

  FlatProgram& out_;
  std::vector<Ranges> ranges_;  // per kernel
  Range last_;
};

std::uint32_t* FlatProgram::Words::room(std::size_t n) {
  if (capacity_ - size_ < n) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + n);
    auto grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(std::uint32_t));
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}

namespace {

std::expected<FlatProgram, ReadProgramError> decode_error(std::string text) {
  return std::unexpected(ReadProgramError{ReadProgramError::Kind::Decode, "", std::move(text)});
}

bool same_writes(const pb::RepeatedPtrField<zek::program::WriteData>& packed, WriteViews views) {
  if (static_cast<std::size_t>(packed.size()) != views.size()) return false;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& w = packed[static_cast<int>(i)];
    const WriteView& v = views[i];
    if (w.address() != v.address || w.accelerator_id() != v.accelerator_id ||
        static_cast<std::size_t>(w.data_words_size()) != v.words.size())
      return false;
    if (!v.words.empty() && std::memcmp(w.data_words().data(), v.words.data(), v.words.size_bytes()) != 0)
      return false;
  }
  return true;
}

}  // namespace

WriteView view_of(const zek::program::WriteData& w) {
  return {w.address(), w.accelerator_id(), std::span<const std::uint32_t>(w.data_words().data(), w.data_words().size())};
}

FlatProgram FlatProgram::view_of(const ZekProgram& program) {
  FlatProgram out;
  ZekProgram& h = out.header_;
  // Every field but the kernels' memory writes, presence included.
  if (program.has_hardware()) *h.mutable_hardware() = program.hardware();
  *h.mutable_instructions() = program.instructions();
  if (program.has_json_config()) h.set_json_config(program.json_config());
  if (program.has_producer_name()) h.set_producer_name(program.producer_name());
  if (program.has_producer_version()) h.set_producer_version(program.producer_version());
  *h.mutable_init_data() = program.init_data();
  for (const auto& kernel : program.kernels()) {
    auto& k = *h.add_kernels();
    if (kernel.has_name()) k.set_name(kernel.name());
    *k.mutable_io_instrs() = kernel.io_instrs();
    *k.mutable_instr_fifos() = kernel.instr_fifos();
    if (kernel.has_min_num_timesteps()) k.set_min_num_timesteps(kernel.min_num_timesteps());
    *k.mutable_instr_fifo_writes() = kernel.instr_fifo_writes();
    auto& writes = out.kernels_.emplace_back();
    for (const auto& w : kernel.constants()) writes.constants.push_back(zek_program::view_of(w));
    for (const auto& w : kernel.instructions()) writes.instructions.push_back(zek_program::view_of(w));
  }
  return out;
}

bool FlatProgram::equals(ZekProgram other) const {
  if (static_cast<std::size_t>(other.kernels_size()) != kernels_.size()) return false;
  for (std::size_t k = 0; k < kernels_.size(); ++k) {
    auto& kernel = *other.mutable_kernels(static_cast<int>(k));
    if (!same_writes(kernel.constants(), kernels_[k].constants) ||
        !same_writes(kernel.instructions(), kernels_[k].instructions))
      return false;
    kernel.clear_constants();
    kernel.clear_instructions();
  }
  return encode_to_string(other) == encode_to_string(header_);
}

std::expected<FlatProgram, ReadProgramError> flat_from_bytes(std::span<const std::uint8_t> bytes) {
  // The header's fields go to the protobuf parser, so the decoder walks the
  // form the parser reads; the words it keeps are copied out of it.
  std::vector<std::uint8_t> storage;
  const auto parsable = checked_parser_form(bytes, storage);
  if (!parsable) return decode_error(parsable.error().display());
  // The parser takes an int length.
  if (parsable->size() > static_cast<std::size_t>(INT_MAX))
    return decode_error(DecodeError{"buffer too large", {}}.display());
  FlatProgram program;
  if (!FlatDecoder(program).run(parsable->data(), parsable->data() + parsable->size()))
    return decode_error(DecodeError{"recursion limit reached", {}}.display());
  return program;
}

std::expected<FlatProgram, ReadProgramError> flat_from_bytes(std::string_view bytes) {
  return flat_from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<FlatProgram, ReadProgramError> read_flat_from_path(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(ReadProgramError{ReadProgramError::Kind::Io, path, std::move(bytes.error().reason)});
  auto program = flat_from_bytes(*bytes);
  if (!program) program.error().path = path;
  return program;
}

}  // namespace zek_program

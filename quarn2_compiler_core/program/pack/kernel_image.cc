/*
 * Turns a compiled program into container kernels: each piece of the memory image becomes a
 * WriteData aimed at a region from regions.h, and each step returns the first PackingError it
 * meets instead of a partial list. pack_kernel first checks the input-core descriptor size. For
 * model 0 alone it then appends pack_constants (per-core weights, accumulator values, clamps,
 * activation tables and descriptors) and pack_core_instructions (instruction RAM words and control
 * programs per unit), then the model's host transfers. Floats reach memory as raw f32 bits,
 * bf16_bits codes, truncated upper halves or E4M3 codes, depending on the region.
 */
#include "quarn2_compiler_core/program/pack/kernel_image.h"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <numeric>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/program/pack/fit.h"
#include "quarn2_compiler_core/program/pack/regions.h"
#include "quarn2_compiler_core/program/pack/riscv_layout.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using hw::vm::bit_accurate::e4m3::E4M3;
using memory_map::MMRegion;
using hw::memory_map::RiscRegion;

// A write of the words at the region's start, or the packing error naming
// the region.
std::expected<WriteData, PackingError> write(const MMRegion& region, std::vector<std::uint32_t> words,
                                             const std::string& text) {
  // Always writes at word 0 of the region it is given, so callers choose the position by narrowing
  // the region first (word_offset, weight_row). A write_data failure is wrapped with the text
  // naming what was being written.
  auto w = region.write_data(0, std::move(words));
  if (!w) return std::unexpected(PackingError::WriteDataError{text, w.error()});
  return std::move(*w);
}

// Evaluates an expected<WriteData> and returns its error from the enclosing function at once, else
// appends the value. The enclosing function must therefore return a std::expected with the same
// error type.
#define QPACK(list, expr)                     \
  do {                                        \
    auto pack_result_ = (expr);               \
    if (!pack_result_) return std::unexpected(std::move(pack_result_.error())); \
    (list).push_back(std::move(*pack_result_)); \
  } while (0)

// Copies the float's bits unchanged, so NaN payloads and -0.0 survive; 1.0f gives 0x3F800000.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// A failed conversion stops the program instead of returning a PackingError, so weight values must
// already be ones E4M3::from_f32 accepts.
std::uint8_t e4m3_code(float v) {
  auto code = E4M3::from_f32(v);
  if (!code) base::stop("packing should succeed");
  return code->bits();
}

// Row r of a row-major two-dimensional block: element (r, k) sits at r * cols + k. Each bf16 code
// fills the low 16 bits of its word.
std::vector<std::uint32_t> bf16_row(hw::core::BlockValues<float> block, std::size_t r) {
  const std::size_t cols = block.len(1);
  std::vector<std::uint32_t> words;
  words.reserve(cols);
  for (std::size_t k = 0; k < cols; ++k) words.push_back(bf16_bits(block.data()[r * cols + k]));
  return words;
}

// A missing dimension counts as 0, so a block of fewer dimensions has no rows or columns and is
// never indexed.
std::size_t rows_of(hw::core::BlockValues<float> a) { return a.ndim() > 0 ? a.len(0) : 0; }
std::size_t cols_of(hw::core::BlockValues<float> a) { return a.ndim() > 1 ? a.len(1) : 0; }

// A value above 4294967295 stops the program rather than being truncated into a 32-bit container
// field.
std::uint32_t checked_u32(std::size_t v) {
  if (v > std::numeric_limits<std::uint32_t>::max())
    base::stopf("called `Result::unwrap()` on an `Err` value: TryFromIntError(()) ({} does not fit 32 bits)", v);
  return static_cast<std::uint32_t>(v);
}

// A unit whose instruction RAM is filled phase by phase.
struct Unit {
  RiscRegion control;
  // Each two-block instruction takes two words, so the RAM holds ram_words / 2 instructions.
  std::size_t ram_words;      // the RAM's limit in words
  std::string instrs_text;    // "core 0 write instrs"
  std::string riscv_text;     // "core 0 riscv write instrs"
  // Passed to riscv::new_simple; only the output core sets it.
  bool force_multi_model = false;
};

// The two-word units of a stream, then its control program.
template <class I>
std::expected<void, PackingError> pack_simple_stream(const hw::config::HwConfig& hw, const Unit& unit,
                                                     const std::vector<I>& setup,
                                                     const std::vector<const std::vector<I>*>& mains,
                                                     WriteDataList& out) {
  const MMRegion ram = regions::zek_instr(unit.control).stricter_size(unit.ram_words);
  // k counts instructions across setup and every model, so instruction k lands at words 2k and
  // 2k+1. With 3 setup instructions and models of 2 and 4, setup takes words 0..5, model 0 takes
  // 6..9 and model 1 takes 10..17.
  std::size_t k = 0;
  auto put = [&](const I& instr) -> std::expected<void, PackingError> {
    const auto blocks = pack_blocks(instr);
    auto w = write(ram.word_offset(2 * k), {blocks[0].as_u32(), blocks[1].as_u32()}, unit.instrs_text);
    if (!w) return std::unexpected(std::move(w.error()));
    out.push_back(std::move(*w));
    ++k;
    return {};
  };
  for (const I& i : setup)
    if (auto r = put(i); !r) return r;
  // One count per model, in model order. The words are contiguous with no separators, so the
  // control program locates each model from these counts and the setup size.
  std::vector<std::size_t> counts;
  for (const auto* list : mains) {
    counts.push_back(list->size());
    for (const I& i : *list)
      if (auto r = put(i); !r) return r;
  }
  auto program = riscv::new_simple(hw.program_size, setup.size(), counts, unit.force_multi_model);
  if (!program) {
    const riscv::LayoutError& e = program.error();
    // A too-long setup and a too-large offset become configuration-limit errors naming the unit,
    // with the limit given before the required amount.
    switch (e.kind) {
      case riscv::LayoutError::Kind::ProgramTooLong:
        // What writing the program into its region reports.
        return std::unexpected(PackingError::WriteDataError{unit.riscv_text, {e.required, e.limit}});
      case riscv::LayoutError::Kind::SetupTooLong:
        return std::unexpected(PackingError::ResourceExceedsConfigLimit{
            {unit.riscv_text + " setup output instrs", e.limit, e.required}});
      case riscv::LayoutError::Kind::OffsetTooLarge:
        return std::unexpected(
            PackingError::ResourceExceedsConfigLimit{{unit.instrs_text + " offset", e.limit, e.required}});
    }
  }
  // The control program goes to its own region, sized by hw.program_size, after all of the unit's
  // instruction words.
  auto w = write(unit.control.program(hw.program_size), program->pack(), unit.riscv_text);
  if (!w) return std::unexpected(std::move(w.error()));
  out.push_back(std::move(*w));
  return {};
}

// One pointer per model, in model order, into lists owned by program; they stay valid only while
// program is alive and unchanged.
template <class I, class F>
std::vector<const std::vector<I>*> model_lists(const Program<>& program, F&& select) {
  std::vector<const std::vector<I>*> lists;
  for (const auto& phase : program.model_instructions) lists.push_back(&select(phase));
  return lists;
}

}  // namespace

std::uint16_t bf16_bits(float value) {
  const std::uint32_t b = bits(value);
  // An exponent of all ones with a nonzero fraction is a NaN. Setting bf16 bit 6 (f32 bit 22)
  // keeps a NaN whose payload lies only in the dropped low half from turning into infinity.
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((b >> 16) | 0x40);
  // 0x17FFF covers the dropped bits below the half bit plus kept bit 16, so this rounds up past
  // half, or at exactly half when the result is odd. 0x3F808000 stays 0x3F80, while 0x3F818000
  // becomes 0x3F82. A carry can reach the exponent: 0x7F7FFFFF becomes 0x7F80, infinity.
  const bool round_up = (b & 0x8000u) != 0 && (b & 0x17FFFu) != 0;
  return static_cast<std::uint16_t>((b >> 16) + (round_up ? 1 : 0));
}

std::vector<std::uint32_t> pack_tensor_descriptors(const TensorDescriptors& descriptors) {
  if (descriptors.empty()) return {};
  // Sized by the largest index, since maps iterate in key order, with gaps left 0. Indices 0 and 2
  // holding (start 4, size 10) and (start 20, size 3) give 0x0004000A, 0, 0x00140003.
  std::vector<std::uint32_t> words(descriptors.rbegin()->first + 1, 0);
  for (const auto& [ix, d] : descriptors) words[ix] = std::uint32_t{d.start} * 65536u + d.size;
  return words;
}

std::vector<std::uint32_t> pack_mxv_row(hw::core::BlockValues<float> a, hw::core::BlockValues<float> b, std::size_t r) {
  // Columns come from a alone; pack_mxv asserts equal shapes before calling, so b is indexed the
  // same way.
  const std::size_t cols = cols_of(a);
  std::vector<std::uint32_t> words;
  words.reserve(cols);
  for (std::size_t k = 0; k < cols; ++k)
    words.push_back(0x80000000u | (std::uint32_t{e4m3_code(a.data()[r * cols + k])} << 8) |
                    e4m3_code(b.data()[r * cols + k]));
  return words;
}

std::expected<WriteDataList, PackingError> pack_mxv(const Core& core, std::size_t c) {
  WriteDataList out;
  // Index i advances even past skipped blocks, so every block's rows go to weight_row(c, i, r) for
  // its own i.
  for (std::size_t i = 0; i < core.weight_blocks.size(); ++i) {
    const auto& entry = core.weight_blocks[i];
    if (const auto* single = entry.bf16()) {
      const auto& a = single->block.get();
      if (rows_of(a) == 0 && cols_of(a) == 0) continue;
      for (std::size_t r = 0; r < rows_of(a); ++r) QPACK(out, write(regions::weight_row(c, i, r), bf16_row(a, r), "weights"));
    } else {
      const auto& pair = *entry.e4m3();
      const auto& a = pair.first.get();
      const auto& b = pair.second.get();
      if (rows_of(a) == 0 && cols_of(a) == 0 && rows_of(b) == 0 && cols_of(b) == 0) continue;
      // Checked only after the both-empty skip, so a pair with just one empty block reaches this
      // assertion.
      base::assert_eq(a.shape(), b.shape(), "the two blocks of an E4M3 pair must have the same shape");
      for (std::size_t r = 0; r < rows_of(a); ++r)
        QPACK(out, write(regions::weight_row(c, i, r), pack_mxv_row(a, b, r), "weights"));
    }
  }
  return out;
}

std::expected<WriteDataList, PackingError> pack_accum_initial_values(const Core& core, std::size_t c) {
  WriteDataList out;
  for (std::size_t i = 0; i < core.accum_blocks.size(); ++i) {
    // Flattened in the array's element order and stored as raw f32 bits. Unlike weights, there is
    // no skip for empty blocks.
    const nd::Array<float> values = core.accum_blocks[i].to_array();
    std::vector<std::uint32_t> words;
    words.reserve(values.size());
    for (float v : values.data()) words.push_back(bits(v));
    QPACK(out, write(regions::bias_row(c, i), std::move(words), "accumulator initial values"));
  }
  return out;
}

std::size_t input_core_tensor_rows(const Program<>& program) {
  const auto& hw = program.hw_config();
  // With zero or several models the descriptor spans the whole tensor RAM.
  std::size_t s = hw.tensor_ram_depth;
  if (program.metadata.models_metadata.size() == 1) {
    const auto& inputs = program.metadata.models_metadata[0].inputs_metadata;
    base::check(!inputs.empty(), "assertion failed: !inputs_metadata.is_empty()");
    base::check(hw.block_size != 0 && hw.io_size != 0, "attempt to divide by zero");
    // Each input is rounded up to a multiple of lcm(block_size, io_size) memory elements, so it
    // fills whole blocks and whole IO transfers, then counted in rows of block_size. With
    // block_size 4 and io_size 6, l is 12, so 13 elements become 24, which is 6 rows.
    const std::size_t l = std::lcm(hw.block_size, hw.io_size);
    s = 0;
    for (const auto& input : inputs) {
      const std::size_t n = precision::num_elements_to_num_memory_elements(input.precision, input.num_elements());
      s += (n + l - 1) / l * l / hw.block_size;
    }
  }
  return s;
}

std::expected<void, ResourceExceedsConfigLimitErr> check_input_core_tensor_rows(const Program<>& program) {
  const std::size_t s = input_core_tensor_rows(program);
  constexpr std::size_t limit = std::numeric_limits<std::uint16_t>::max();
  if (s > limit) return std::unexpected(ResourceExceedsConfigLimitErr{"input core tensor rows", limit, s});
  return {};
}

TensorDescriptors input_core_tensor_descriptors(const Program<>& program) {
  const std::size_t s = input_core_tensor_rows(program);
  // Stops rather than returning an error, so the check must run first; pack_kernel runs it before
  // pack_constants gets here.
  if (s > std::numeric_limits<std::uint16_t>::max())
    base::stopf("called `Result::unwrap()` on an `Err` value: TryFromIntError(()) (input core tensor of {} rows)", s);
  return {{0, hw::core::TensorDescriptor{0, static_cast<std::uint16_t>(s), 3}}};
}

std::expected<WriteDataList, PackingError> pack_constants(const Program<>& program) {
  WriteDataList out;
  auto append = [&](std::expected<WriteDataList, PackingError> more) -> std::expected<void, PackingError> {
    if (!more) return std::unexpected(std::move(more.error()));
    for (auto& w : *more) out.push_back(std::move(w));
    return {};
  };
  for (std::size_t c = 0; c < program.cores.size(); ++c) {
    const Core& core = program.cores[c];
    if (auto r = append(pack_mxv(core, c)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = append(pack_accum_initial_values(core, c)); !r) return std::unexpected(std::move(r.error()));

    const std::string clamps_text = fmt::format("core {} clamps", c);
    std::vector<std::uint32_t> mins, maxes;
    for (const auto& clamp : core.clamps) {
      // Bounds not flagged f32 are rounded to bf16 and placed in the upper half, the bit layout of
      // an f32 with a shortened fraction.
      mins.push_back(clamp.f32_bounds ? bits(clamp.min) : std::uint32_t{bf16_bits(clamp.min)} << 16);
      maxes.push_back(clamp.f32_bounds ? bits(clamp.max) : std::uint32_t{bf16_bits(clamp.max)} << 16);
    }
    QPACK(out, write(regions::clamp_mins(c), std::move(mins), clamps_text));
    QPACK(out, write(regions::clamp_maxes(c), std::move(maxes), clamps_text));

    for (std::size_t p = 0; p < core.paf_configs.size(); ++p) {
      const hw::paf::PafConfig& table = core.paf_configs[p].get();
      auto side = [](const hw::paf::PafSaturation& s, std::vector<std::uint32_t>& words) {
        const bool identity = s.kind() == hw::paf::PafSaturation::Kind::Identity;
        // Each side is two words: 1 and 0 for identity, otherwise 0 and the upper 16 bits of the
        // value's f32 bits, cut off without rounding.
        words.push_back(identity ? 1 : 0);
        words.push_back(identity ? 0 : bits(s.value()) >> 16);
      };
      // Five words in all: exp_offset as 32-bit two's complement (-3 becomes 0xFFFFFFFD), then the
      // below side, then the above side.
      std::vector<std::uint32_t> config{static_cast<std::uint32_t>(static_cast<std::int32_t>(table.exp_offset))};
      side(table.below, config);
      side(table.above, config);
      QPACK(out, write(regions::paf_config(c, p), std::move(config), fmt::format("core {} paf configs", c)));
      std::vector<std::uint32_t> entries;
      entries.reserve(table.lut.size());
      for (float e : table.lut) entries.push_back(bits(e) >> 16);
      QPACK(out, write(regions::paf_lut(c, p), std::move(entries), fmt::format("core {} paf luts", c)));
    }
    QPACK(out, write(regions::tensor_descriptors(c), pack_tensor_descriptors(core.tensor_descriptors),
                     fmt::format("core {} tensor descriptors", c)));
  }
  QPACK(out, write(regions::input_core_tensor_descriptors(),
                   pack_tensor_descriptors(input_core_tensor_descriptors(program)), "input core tensor descriptors"));
  QPACK(out, write(regions::output_core_tensor_descriptors(),
                   pack_tensor_descriptors(program.output_core_tensor_descriptors), "output core tensor descriptors"));
  return out;
}

std::expected<WriteDataList, PackingError> pack_core_instructions(const Program<>& program) {
  const auto& hw = program.hw_config();
  WriteDataList out;

  // Compute cores: distinct instructions, streamed by the control program.
  for (std::size_t c = 0; c < program.setup.core_instrs.size(); ++c) {
    // Compute-core words come from the fitted instruction set, not straight from the phase lists.
    // A fit or control-program failure becomes a configuration-limit error.
    const auto phases = compute_core_phases(program, c);
    auto fitted = try_fit_compute_core_instructions(hw, c, phases);
    if (!fitted) return std::unexpected(PackingError::ResourceExceedsConfigLimit{fitted.error()});
    auto control = compute_core_control_program(hw, c, *fitted);
    if (!control) return std::unexpected(PackingError::ResourceExceedsConfigLimit{control.error()});
    const RiscRegion region = regions::core_control(c);
    // Each compute instruction is four blocks in four words, so the RAM is bounded at 4 *
    // core_instrs_size words and instruction i starts at word 4i.
    const MMRegion ram = regions::zek_instr(region).stricter_size(4 * hw.core_instrs_size);
    const std::string text = fmt::format("core {} core instrs", c);
    for (std::size_t i = 0; i < fitted->instructions.size(); ++i) {
      const auto blocks = pack_blocks(fitted->instructions[i]);
      QPACK(out, write(ram.word_offset(4 * i),
                       {blocks[0].as_u32(), blocks[1].as_u32(), blocks[2].as_u32(), blocks[3].as_u32()}, text));
    }
    QPACK(out, write(region.program(hw.program_size), control->pack(), fmt::format("core {} riscv core instrs", c)));
  }

  // Write units of the compute cores.
  for (std::size_t c = 0; c < program.setup.write_instrs.size(); ++c) {
    std::vector<const std::vector<WriteInstr>*> mains;
    // The c-th write list of each model, so write unit c streams its setup and then each model in
    // order.
    for (const auto& phase : program.model_instructions) mains.push_back(&base::at(phase.write_instrs, c));
    const Unit unit{regions::core_write_control(c), 2 * hw.core_instrs_size, fmt::format("core {} write instrs", c),
                    fmt::format("core {} riscv write instrs", c)};
    if (auto r = pack_simple_stream(hw, unit, program.setup.write_instrs[c], mains, out); !r)
      return std::unexpected(std::move(r.error()));
  }

  const Unit input{regions::input_core_control(), 2 * hw.core_instrs_size, "input core instrs",
                   "input core riscv instrs"};
  if (auto r = pack_simple_stream(hw, input, program.setup.input_instrs,
                                  model_lists<InputInstr>(program, [](const auto& p) -> const auto& { return p.input_instrs; }),
                                  out);
      !r)
    return std::unexpected(std::move(r.error()));
  const Unit output{regions::output_core_control(), 2 * hw.core_instrs_size, "output core instrs",
                    "output core riscv instrs", true};
  if (auto r = pack_simple_stream(
          hw, output, program.setup.output_instrs,
          model_lists<OutputInstr>(program, [](const auto& p) -> const auto& { return p.output_instrs; }), out);
      !r)
    return std::unexpected(std::move(r.error()));
  const Unit output_write{regions::output_core_write_control(), 2 * hw.core_instrs_size, "output core write instrs",
                          "output core riscv write instrs"};
  if (auto r = pack_simple_stream(
          hw, output_write, program.setup.output_write_instrs,
          model_lists<WriteInstr>(program, [](const auto& p) -> const auto& { return p.output_write_instrs; }), out);
      !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<zek::program::ZekKernel, PackingError> pack_kernel(const Program<>& program, std::size_t m) {
  if (!program.setup.io_instrs.empty()) base::stop("Host IO not supported at setup time");
  // The input core's descriptor is checked for every kernel.
  if (auto rows = check_input_core_tensor_rows(program); !rows)
    return std::unexpected(PackingError(PackingError::ResourceExceedsConfigLimit{std::move(rows.error())}));
  zek::program::ZekKernel kernel;
  kernel.set_name(fmt::format("model_{}", m));
  // Only kernel 0 carries constants and instruction memories, which cover setup and every model.
  if (m == 0) {
    auto constants = pack_constants(program);
    if (!constants) return std::unexpected(std::move(constants.error()));
    for (auto& w : *constants) *kernel.add_constants() = std::move(w);
    auto instructions = pack_core_instructions(program);
    if (!instructions) return std::unexpected(std::move(instructions.error()));
    for (auto& w : *instructions) *kernel.add_instructions() = std::move(w);
  }
  for (const IOInstruction& io : base::at(program.model_instructions, m).io_instrs) {
    auto* z = kernel.add_io_instrs();
    z->set_index(checked_u32(io.slice.io_index));
    z->set_start(checked_u32(io.slice.start));
    z->set_end(checked_u32(io.slice.end));
    z->set_adapter_id(0);
    z->set_zek_len(checked_u32(io.slice.len));
    z->set_condition(zek::program::Always);
    // Any precision other than F32 is sent as Fp16.
    z->set_slice_type(io.slice.precision == precision::ActivationPrecision::F32 ? zek::program::Fp32
                                                                                : zek::program::Fp16);
    z->set_io_type(io.is_input() ? 1 : 2);
    z->set_tensor_visibility(zek::program::ExternalTensor);
  }
  kernel.set_min_num_timesteps(1);
  return kernel;
}

}  // namespace quarn2_compiler_core::program::pack
#undef QPACK

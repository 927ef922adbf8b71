/*
 * Decides whether a compiled program fits a hardware configuration, failing with the first limit
 * exceeded: a named resource, the limit and the amount needed. `check_instructions_fit` drives it.
 * It first checks every instruction field against its word. Then, for each compute core, it tries
 * encodings of the core's phase lists in `try_fit_compute_core_instructions` until one passes
 * `fits`, builds that encoding's control program and checks the core's write unit with
 * `stream_fits`. The input core, the output core and the output write unit are then checked with
 * `stream_fits` alone. Nothing is shared between calls; each check rebuilds what it needs from the
 * program and the configuration.
 */
#include "quarn2_compiler_core/program/pack/fit.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using compress::CompressedProgram;
using compress::MAX_N;

// Checks one encoding of core `core` against two limits: the stored instructions against the
// instruction RAM, and the output instructions its control program will need against
// `program_size`. Each range of a phase sequence needs one output per MAX_N instructions, rounded
// up. A range of MAX_N counts one, a range of MAX_N + 1 counts two, and an empty range counts
// none.
std::expected<void, ResourceExceedsConfigLimitErr> fits(const hw::config::HwConfig& hw, std::size_t core,
                                                        const CompressedProgram& encoding) {
  if (encoding.instructions.size() > hw.core_instrs_size)
    return std::unexpected(ResourceExceedsConfigLimitErr{fmt::format("core {} core_instrs_size", core),
                                                         hw.core_instrs_size, encoding.instructions.size()});
  std::size_t outputs = 0;
  for (const auto& phase : encoding.phases)
    for (const auto& r : phase.sequence) outputs += (r.len() + MAX_N - 1) / MAX_N;
  if (outputs > hw.program_size)
    return std::unexpected(
        ResourceExceedsConfigLimitErr{fmt::format("core {} program_size", core), hw.program_size, outputs});
  return {};
}

// The first instruction of `list` with a field its word cannot hold, as the
// fit failure of `unit`'s instructions.
template <class I>
std::expected<void, ResourceExceedsConfigLimitErr> fields_fit(const std::vector<I>& list, std::string_view unit) {
  for (const I& instr : list)
    if (auto overflow = field_overflow(instr))
      return std::unexpected(ResourceExceedsConfigLimitErr{fmt::format("{} {}", unit, overflow->field),
                                                           overflow->limit, overflow->value});
  return {};
}

// A unit that streams its instructions as they are, the setup first, then
// each model phase: their count against its instruction RAM (two words each,
// as many instructions as a compute core's RAM holds), then its control
// program. `instrs` names the count, `riscv` the control program.
template <class I, class F>
std::expected<void, ResourceExceedsConfigLimitErr> stream_fits(const hw::config::HwConfig& hw, const Program<>& program,
                                                               F&& select, std::string_view instrs,
                                                               std::string_view riscv, bool force_multi_model) {
  // `select` picks this unit's list out of each phase. The setup's size is kept apart from the
  // per-phase counts in `mains` because the control layout takes them separately.
  const std::vector<I>& setup = select(program.setup);
  std::size_t total = setup.size();
  std::vector<std::size_t> mains;
  for (const auto& phase : program.model_instructions) {
    mains.push_back(select(phase).size());
    total += mains.back();
  }
  // The RAM check uses the sum over the setup and all phases before any layout is tried. A setup
  // of 3 with phases of 5 and 4 needs 12 slots.
  if (total > hw.core_instrs_size)
    return std::unexpected(ResourceExceedsConfigLimitErr{std::string(instrs), hw.core_instrs_size, total});
  // `force_multi_model` asks for the dispatch layout even with a single phase; of the calls in
  // this file, only the output core's passes true.
  auto control = riscv::new_simple(hw.program_size, setup.size(), mains, force_multi_model);
  if (control) return {};
  const riscv::LayoutError& e = control.error();
  switch (e.kind) {
    case riscv::LayoutError::Kind::ProgramTooLong:
      return std::unexpected(ResourceExceedsConfigLimitErr{fmt::format("{} program_size", riscv), e.limit, e.required});
    case riscv::LayoutError::Kind::SetupTooLong:
      return std::unexpected(
          ResourceExceedsConfigLimitErr{fmt::format("{} setup output instrs", riscv), e.limit, e.required});
    // An offset failure is reported under the instruction-count name `instrs`, the other two kinds
    // under the control-program name `riscv`.
    case riscv::LayoutError::Kind::OffsetTooLarge:
      return std::unexpected(
          ResourceExceedsConfigLimitErr{fmt::format("{} offset", instrs), e.limit, e.required});
  }
  // Reached only if the layout error carries a kind outside the three handled above.
  base::unreachable();
}

}  // namespace

std::expected<void, ResourceExceedsConfigLimitErr> check_instruction_fields(const Program<>& program) {
  // Pointers gather the setup and the model phases into one list, setup first, so each is walked
  // the same way; the phases stay owned by `program`.
  std::vector<const PhaseInstructions<>*> phases{&program.setup};
  for (const auto& phase : program.model_instructions) phases.push_back(&phase);
  for (const PhaseInstructions<>* phase : phases) {
    // Compute cores and their write units are indexed per phase, giving names such as "core 2
    // write instruction"; each phase's own vector size bounds these loops.
    for (std::size_t c = 0; c < phase->core_instrs.size(); ++c)
      if (auto r = fields_fit(phase->core_instrs[c], fmt::format("core {} instruction", c)); !r) return r;
    for (std::size_t c = 0; c < phase->write_instrs.size(); ++c)
      if (auto r = fields_fit(phase->write_instrs[c], fmt::format("core {} write instruction", c)); !r) return r;
    if (auto r = fields_fit(phase->input_instrs, "input core instruction"); !r) return r;
    if (auto r = fields_fit(phase->output_instrs, "output core instruction"); !r) return r;
    if (auto r = fields_fit(phase->output_write_instrs, "output core write instruction"); !r) return r;
  }
  return {};
}

std::vector<std::span<const CoreInstr>> compute_core_phases(const Program<>& program, std::size_t core) {
  std::vector<std::span<const CoreInstr>> phases;
  phases.emplace_back(base::at(program.setup.core_instrs, core));
  for (const auto& phase : program.model_instructions) phases.emplace_back(base::at(phase.core_instrs, core));
  return phases;
}

std::expected<compress::CompressedProgram, ResourceExceedsConfigLimitErr> try_fit_compute_core_instructions(
    const hw::config::HwConfig& hw, std::size_t core, compress::Phases phases) {
  // The unrolled encoding holds every instruction in the RAM: when there
  // are more than the RAM holds it cannot fit, and is not made.
  std::size_t total = 0;
  for (const auto& phase : phases) total += phase.size();
  if (total <= hw.core_instrs_size) {
    CompressedProgram encoding = compress::unrolled(phases);
    if (fits(hw, core, encoding)) return encoding;
  }
  // Indexing is done once and shared by both window sizes. The window of 16 is tried before 32,
  // and when 32 also fails, its error is the one returned.
  const compress::IndexedPhases indexed = compress::index_phases(phases);
  CompressedProgram encoding = compress::streaming_compress(indexed, 16);
  if (fits(hw, core, encoding)) return encoding;
  encoding = compress::streaming_compress(indexed, 32);
  if (auto ok = fits(hw, core, encoding); !ok) return std::unexpected(ok.error());
  return encoding;
}

std::expected<riscv::RiscvProgram, ResourceExceedsConfigLimitErr> compute_core_control_program(
    const hw::config::HwConfig& hw, std::size_t core, const compress::CompressedProgram& fitted) {
  if (fitted.phases.empty()) base::stop("internal compiler error: a fitted encoding has no setup phase");
  // Phase 0 becomes the setup and every later phase a main. Exactly one main uses the simpler
  // setup-and-loop layout; none or several use the dispatch layout.
  riscv::RiscvProgramBuilder builder{fitted.phases.front(), {fitted.phases.begin() + 1, fitted.phases.end()}};
  auto program = builder.mains.size() == 1
                     ? riscv::new_setup_and_loop(hw.program_size, builder.setup, builder.mains.front())
                     : riscv::new_setup_and_multi_model(hw.program_size, builder);
  if (program) return std::move(*program);
  const riscv::LayoutError& e = program.error();
  switch (e.kind) {
    case riscv::LayoutError::Kind::ProgramTooLong:
      return std::unexpected(ResourceExceedsConfigLimitErr{fmt::format("core {} program_size", core), e.limit, e.required});
    case riscv::LayoutError::Kind::SetupTooLong:
      return std::unexpected(
          ResourceExceedsConfigLimitErr{fmt::format("core {} setup output instrs", core), e.limit, e.required});
    case riscv::LayoutError::Kind::OffsetTooLarge:
      return std::unexpected(
          ResourceExceedsConfigLimitErr{fmt::format("core {} instruction offset", core), e.limit, e.required});
  }
  base::unreachable();
}

std::expected<void, ResourceExceedsConfigLimitErr> check_instructions_fit(const Program<>& program,
                                                                          const hw::config::HwConfig& hw) {
  // Field overflows are checked first, so the per-core fitting below works only on instructions
  // whose fields fit.
  if (auto fields = check_instruction_fields(program); !fields) return fields;
  // The number of compute cores is taken from the setup's list, so every model phase needs a list
  // for each of these cores.
  for (std::size_t core = 0; core < program.setup.core_instrs.size(); ++core) {
    const auto phases = compute_core_phases(program, core);
    auto fitted = try_fit_compute_core_instructions(hw, core, phases);
    if (!fitted) return std::unexpected(fitted.error());
    if (auto control = compute_core_control_program(hw, core, *fitted); !control)
      return std::unexpected(control.error());
    // A compute core's write unit streams its write instructions unchanged, so only their count
    // and a control layout without forced dispatch are checked.
    auto writes = stream_fits<WriteInstr>(
        hw, program, [core](const PhaseInstructions<>& p) -> const auto& { return base::at(p.write_instrs, core); },
        "Write instrs", fmt::format("core {} riscv write instrs", core), false);
    if (!writes) return writes;
  }
  // The units that stream their instructions as they are; the output core
  // always with the dispatch layout.
  if (auto r = stream_fits<InputInstr>(
          hw, program, [](const PhaseInstructions<>& p) -> const auto& { return p.input_instrs; },
          "input core instrs", "input core riscv instrs", false);
      !r)
    return r;
  if (auto r = stream_fits<OutputInstr>(
          hw, program, [](const PhaseInstructions<>& p) -> const auto& { return p.output_instrs; },
          "output core instrs", "output core riscv instrs", true);
      !r)
    return r;
  // The output core's write unit is checked last, and its result, success or failure, is returned
  // directly.
  return stream_fits<WriteInstr>(
      hw, program, [](const PhaseInstructions<>& p) -> const auto& { return p.output_write_instrs; },
      "output core write instrs", "output core riscv write instrs", false);
}

}  // namespace quarn2_compiler_core::program::pack

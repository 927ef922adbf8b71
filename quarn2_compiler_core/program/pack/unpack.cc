/*
 * Rebuilds an in-memory program from a flat Quarn container and checks it. The header gives the
 * metadata, the initial data memory (writes aimed at the input link) and each kernel's host
 * transfers. Constant list 0 goes to unpack_constants and instruction list 0 to
 * unpack_core_instructions, and each rebuilt model phase gets its I/O list from the matching
 * kernel. Unless SKIP_UNPACK_CHECK is set, the program is packed again and must equal the
 * container, so a field lost while unpacking stops the load.
 */
#include "quarn2_compiler_core/program/pack/unpack.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/stop.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/regions.h"
#include "quarn2_compiler_core/program/pack/unpack_constants.h"
#include "quarn2_compiler_core/program/pack/unpack_instrs.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::pack {

namespace {

using precision::ActivationPrecision;

// Only the two floating slice types have a precision, and Fp16 slices read as Bf16; any other
// type, such as ArgMaxIndices, is an error the caller stops on.
std::expected<ActivationPrecision, PrecisionFromSliceTypeError> precision_of(zek::program::SliceType t) {
  switch (t) {
    case zek::program::Fp16: return ActivationPrecision::Bf16;
    case zek::program::Fp32: return ActivationPrecision::F32;
    default: return std::unexpected(PrecisionFromSliceTypeError{t});
  }
}

// Every host transfer must be unconditional and on an external tensor; the checks compare names so
// that a failure prints readable values. io_type 2 is an output and any other value an input.
IOInstruction host_transfer(const zek::program::ZekIo& io) {
  base::assert_eq(zek_program::condition_name(zek_program::condition(io)),
                  zek_program::condition_name(zek::program::Always), "host transfer condition");
  base::assert_eq(zek_program::tensor_visibility_name(zek_program::tensor_visibility(io)),
                  zek_program::tensor_visibility_name(zek::program::ExternalTensor), "host transfer visibility");
  const auto p = precision_of(zek_program::slice_type(io));
  if (!p) base::stopf("called `Result::unwrap()` on an `Err` value: {}", p.error().debug());
  const IOSlice slice{io.index(), io.start(), io.end(), io.zek_len(), *p};
  return io.io_type() == 2 ? IOInstruction::Output(slice) : IOInstruction::Input(slice);
}

}  // namespace

std::string PrecisionFromSliceTypeError::debug() const {
  return fmt::format("PrecisionFromSliceTypeError({})", zek_program::slice_type_name(slice_type));
}

Program<> unpack_program(const zek_program::FlatProgram& flat) {
  const zek::program::ZekProgram& container = flat.header();
  if (container.hardware().hardware_type_case() != zek::program::Hw::kQuarn)
    base::stopf("Unexpected hardware type: {}", zek_program::hardware_type_debug(container.hardware()));
  base::check(!container.has_producer_name(), "assertion failed: prog.producer_name.is_none()");
  base::check(!container.has_producer_version(), "assertion failed: prog.producer_version.is_none()");
  if (!container.has_json_config()) base::stop("should have a json config");
  auto metadata = ProgramMetadata::from_str(container.json_config(), 28, 0);
  if (!metadata) base::stop(metadata.error().display());
  const hw::config::HwConfig& hw = metadata->hw_config;

  // Each 32-bit word written into the input link yields two 16-bit elements, low half first:
  // 0x12345678 gives 0x5678 and then 0x1234.
  std::vector<InitialDataMemoryElem> initial_data;
  const auto input_link = regions::input_link();
  for (const auto& w : container.instructions()) {
    if (!input_link.contains(0, w)) continue;
    for (std::uint32_t word : w.data_words()) {
      initial_data.push_back(InitialDataMemoryElem::Word(static_cast<std::uint16_t>(word)));
      initial_data.push_back(InitialDataMemoryElem::Word(static_cast<std::uint16_t>(word >> 16)));
    }
  }

  // An empty kernel list stops here, as an index past the end, before constant and instruction
  // list 0 are read.
  if (container.kernels_size() == 0) base::index_out_of_bounds(0, 0);
  UnpackedConstants constants = unpack_constants(hw, flat.constants(0));
  auto [setup, models] = unpack_core_instructions(hw, flat.instructions(0));
  if (models.size() != static_cast<std::size_t>(container.kernels_size()))
    base::stopf("internal compiler error: {} model phases rebuilt from the instruction memories but the container "
                "has {} kernels",
                models.size(), container.kernels_size());
  // The rebuilt phases' I/O lists are discarded, and kernel k's transfers become model k's list.
  for (std::size_t k = 0; k < models.size(); ++k) {
    auto& io = models[k].io_instrs;
    io.clear();
    const auto& transfers = container.kernels(static_cast<int>(k)).io_instrs();
    io.reserve(static_cast<std::size_t>(transfers.size()));
    for (const auto& z : transfers) io.push_back(host_transfer(z));
  }

  Program<> program{std::move(constants.cores),     std::move(constants.output_core_tensor_descriptors),
                    std::move(setup),               std::move(models),
                    std::move(initial_data),        std::move(*metadata)};

  // Only the variable's presence counts, whatever its value; without it the round trip proves that
  // nothing in the container was dropped.
  if (std::getenv("SKIP_UNPACK_CHECK") != nullptr) return program;
  auto repacked = pack_program(program);
  if (!repacked) base::stopf("unpacked program should be serializable: {}", repacked.error().debug());
  if (!flat.equals(*std::move(repacked))) base::stop("quarn compiler internal error: unpacking incomplete");
  return program;
}

Program<> unpack_program(const zek::program::ZekProgram& container) {
  return unpack_program(zek_program::FlatProgram::view_of(container));
}

}  // namespace quarn2_compiler_core::program::pack

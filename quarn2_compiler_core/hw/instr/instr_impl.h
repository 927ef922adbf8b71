// Template bodies of instr.h; included at its end.
#pragma once

#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr {

// A zeros read prints as "Zeros"; a tensor read prints every field of its Tensor.
template <class T>
std::string InputRead<T>::debug() const {
  if (!tensor_) return "Zeros";
  return base::DebugStruct("Tensor")
      .field("tensor_id", tensor_->tensor_id)
      .field("tag", tensor_->tag)
      .field("read_mode", tensor_->read_mode)
      .field("incr_read_offset", tensor_->incr_read_offset)
      .field("read_condition", tensor_->read_condition)
      .finish();
}

// Consumes the read and converts its tensor id with f, moving the tag across. A zeros read becomes
// a zeros read of the new id type without calling f.
template <class T>
template <class F>
auto InputRead<T>::map_tensor_id(F&& f) && -> InputRead<std::invoke_result_t<F&, T>> {
  using U = std::invoke_result_t<F&, T>;
  if (!tensor_) return InputRead<U>::Zeros();
  Tensor& t = *tensor_;
  return typename InputRead<U>::Tensor{f(std::move(t.tensor_id)), std::move(t.tag), t.read_mode,
                                       t.incr_read_offset, t.read_condition};
}

// Inserts into `features` each hardware feature that this instruction's operation needs. Returns
// true when at least one of them was new to the set, and false when the set already held them all
// or nothing is needed.
template <class T>
bool CoreInstr<T>::required_features(config::HwFeatures& features) const {
  using config::HwFeature;
  bool grew = false;
  // insert sits on the left of ||, so it runs for every feature even after grew is already true.
  auto add = [&](HwFeature f) { grew = features.insert(std::move(f)) || grew; };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // A matrix operation needs fp8 only in fp8 mode; a plain one adds nothing.
        if constexpr (std::is_same_v<Op, compute_op::MxV>) {
          if (op.fp8_mode) add(HwFeature::fp8());
        } else if constexpr (std::is_same_v<Op, compute_op::Pointwise<T>>) {
          // Single-precision pointwise work needs fp32pw on top of pw; slices follow the same rule
          // with slice.
          if (op.single) add(HwFeature::fp32pw());
          add(HwFeature::pw());
        } else if constexpr (std::is_same_v<Op, compute_op::Slice>) {
          if (op.slice.single) add(HwFeature::fp32pw());
          add(HwFeature::slice());
        } else {
          // Every other operation, such as the conversions between single and half precision,
          // needs fp32pw.
          add(HwFeature::fp32pw());
        }
      },
      static_cast<const ComputeOpVariant<T>&>(compute_op));
  return grew;
}

// Picks an operation that leaves a block as it is. It prefers a pointwise add of a zeros read when
// the configuration offers pw, then a default slice when it offers slice, then an identity matrix
// operation. For example, a configuration offering only fp8 gets the identity MxV for half
// precision and the pointwise add for single precision.
template <class T>
ComputeOp<T> ComputeOp<T>::noop(const config::HwFeaturesStatic& features, bool single) {
  // A linear scan over the configuration's feature list.
  auto offers = [&](const config::HwFeature& f) {
    for (const auto& g : features.features)
      if (g == f) return true;
    return false;
  };
  if (offers(config::HwFeature::pw())) return Pointwise{InputRead<T>::Zeros(), PointwiseOp::Add, single};
  if (offers(config::HwFeature::slice())) {
    SliceOp s;
    // Only the precision flag is set; every other slice field keeps its default.
    s.single = single;
    return Slice{s};
  }
  // The matrix unit passes half-precision blocks only. A single-precision
  // copy on a configuration with neither unit takes the pointwise unit: the
  // program then needs a feature the configuration lacks, which the feature
  // check refuses with an ordinary error naming it.
  if (single) return Pointwise{InputRead<T>::Zeros(), PointwiseOp::Add, single};
  MxV m;
  m.identity = true;
  return m;
}

template <class T>
std::string CoreInstr<T>::debug() const {
  return base::DebugStruct("CoreInstr")
      .field("len", len)
      .field("input", input)
      .field("compute_op", compute_op)
      .field("clamp", clamp)
      .field("destinations", destinations)
      .field("write_output", write_output)
      .field("output_tensor_id", output_tensor_id)
      .field("output_tag", output_tag)
      .field("wait_sync", wait_sync)
      .field("signal_sync", signal_sync)
      .field("output_at_end", output_at_end)
      .field("output_keep", static_cast<unsigned>(output_keep))
      .finish();
}

template <class T>
InputInstr<T> InputInstr<T>::new_setup_done() {
  // A one-block instruction that reads zeros, goes to no destination, carries one absent tag entry
  // and has setup_done as its only set flag.
  InputInstr i;
  i.len = 1;
  i.read = InputRead<T>::Zeros();
  i.slice = SliceOp{};  // every flag false, shift 0, start 0, keep_output 64
  i.tag = tag::Tag::absent(1);
  i.setup_done = true;
  return i;
}

template <class T>
std::string InputInstr<T>::debug() const {
  return base::DebugStruct("InputInstr")
      .field("len", len)
      .field("read", read)
      .field("slice", slice)
      .field("destinations", destinations)
      .field("tag", tag)
      .field("setup_done", setup_done)
      .finish();
}

template <class T>
std::string OutputInstr<T>::debug() const {
  return base::DebugStruct("OutputInstr")
      .field("len", len)
      .field("read", read)
      .field("slice", slice)
      .field("to_host", to_host)
      .field("last", last)
      .finish();
}

template <class T>
std::string WriteInstr<T>::debug() const {
  return base::DebugStruct("WriteInstr")
      .field("from", from)
      .field("len", len)
      .field("write_tensor", write_tensor)
      .field("tensor_id", tensor_id)
      .field("write_weights", write_weights)
      .field("incr_weight_addr", incr_weight_addr)
      .field("weight_addr", weight_addr)
      .field("weight_line", static_cast<unsigned>(weight_line))
      .field("line_is_row", line_is_row)
      .field("wait_sync", wait_sync)
      .field("signal_sync", signal_sync)
      .finish();
}

// Only a pointwise operation holds a tensor id, in its second input, so only that operation is
// rebuilt. Every other operation is moved into the new variant as it is.
template <class T, class F>
auto map_tensor_id(ComputeOp<T>&& op, F& f) -> ComputeOp<std::invoke_result_t<F&, T>> {
  using U = std::invoke_result_t<F&, T>;
  return std::visit(
      [&](auto&& o) -> ComputeOp<U> {
        using Op = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Op, compute_op::Pointwise<T>>)
          return compute_op::Pointwise<U>{std::move(o.second_input).map_tensor_id(f), o.op, o.single};
        else
          return std::move(o);
      },
      static_cast<ComputeOpVariant<T>&&>(op));
}

// Rebuilds the instruction for the new id type. It calls f on the input read's id when the input
// reads a tensor, then on a pointwise second input, then on output_tensor_id, in that order.
template <class T, class F>
auto map_tensor_id(CoreInstr<T>&& i, F& f) -> CoreInstr<std::invoke_result_t<F&, T>> {
  CoreInstr<std::invoke_result_t<F&, T>> o;
  o.len = i.len;
  o.input = std::move(i.input).map_tensor_id(f);
  o.compute_op = map_tensor_id(std::move(i.compute_op), f);
  o.clamp = i.clamp;
  o.destinations = std::move(i.destinations);
  o.write_output = i.write_output;
  // f runs on output_tensor_id even when write_output is false, so it also receives the id of an
  // instruction that writes nothing back.
  o.output_tensor_id = f(std::move(i.output_tensor_id));
  o.output_tag = std::move(i.output_tag);
  o.wait_sync = i.wait_sync;
  o.signal_sync = i.signal_sync;
  o.output_at_end = i.output_at_end;
  o.output_keep = i.output_keep;
  return o;
}

template <class T, class F>
auto map_tensor_id(InputInstr<T>&& i, F& f) -> InputInstr<std::invoke_result_t<F&, T>> {
  // The braces follow field declaration order; only the read's id passes through f.
  return {i.len, std::move(i.read).map_tensor_id(f), i.slice, std::move(i.destinations), std::move(i.tag),
          i.setup_done};
}

template <class T, class F>
auto map_tensor_id(OutputInstr<T>&& i, F& f) -> OutputInstr<std::invoke_result_t<F&, T>> {
  // The slice and both flags are copied; only the read's id passes through f.
  return {i.len, std::move(i.read).map_tensor_id(f), i.slice, i.to_host, i.last};
}

template <class T, class F>
auto map_tensor_id(WriteInstr<T>&& i, F& f) -> WriteInstr<std::invoke_result_t<F&, T>> {
  // Only tensor_id is converted; the source, length, weight fields and sync flags are copied
  // across.
  return {i.from,        i.len,         i.write_tensor, f(std::move(i.tensor_id)),
          i.write_weights, i.incr_weight_addr, i.weight_addr, i.weight_line,
          i.line_is_row, i.wait_sync,   i.signal_sync};
}

}  // namespace quarn2_compiler_core::hw::instr

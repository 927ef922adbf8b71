/*
 * Evaluates at compile time the nodes of a GIR that read only constants. It also moves constants
 * fed to a Sum into the bias of a full-weight product under that Sum. classify_sum_inputs first
 * scans the Sums to decide which constant-fed products must stay and which must fold. Folder then
 * walks the old graph once in index order, copying each node into a rewriter::Rebuild or replacing
 * it, and reports whether it changed anything. constant_fold repeats rounds until none changes,
 * since a node that becomes a Constant in one round can make its reader foldable in the next.
 * fold_constant_precision_conversions is a separate single pass that retypes a constant behind a
 * precision conversion.
 */
#include "quarn2_compiler_core/gir/passes/2_products/constant_fold.h"

#include <unordered_set>

#include "quarn2_compiler_core/gir/model/node_eval.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

namespace quarn2_compiler_core::gir {

namespace {

bool is_constant(const Layer& l) {
  // Zeros counts as a constant here, but classify_sum_inputs only skips Constant, so a Zeros input
  // to a Sum stops there.
  return l.kind() == LayerDiscriminants::Constant || l.kind() == LayerDiscriminants::Zeros;
}

const ActivationOutputFeatures& constant_features(const Node& n) {
  const ActivationOutputFeatures* f = n.output_features.activation();
  if (f == nullptr) base::stop("internal compiler error: constant node should output an activation");
  return *f;
}

// The activation a product multiplies; none for a dynamic-weight product.
std::optional<Id> buffer_input(const layers::MxV& m) {
  // A Standard product with dynamic weights has no activation it multiplies, so there is nothing
  // constant to look for.
  if (m.mode.kind() == mxv::MxVMode::Kind::Standard && m.mode.dynamic_weight()) return std::nullopt;
  return m.mode.input();
}

bool is_full_weight(const Node& n) {
  const auto* m = n.layer.get_if<layers::MxV>();
  return m != nullptr && m->mode.kind() == mxv::MxVMode::Kind::Standard;
}

const ActivationOutputFeatures& constant_activation(const Node& n) {
  return n.output_features.expect_activation("internal compiler error: constant nodes should output an activation");
}

// Products whose folding is decided by the Sums that read them.
struct SumClassification {
  std::unordered_set<Id> unfoldable;
  std::unordered_set<Id> foldable;
};

SumClassification classify_sum_inputs(const Gir& gir) {
  const GirGraph& g = gir.graph;
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  SumClassification out;
  std::unordered_set<Id> read_through_states;
  // For each Sum, collects the inputs that are products reading a Constant or Zeros node.
  for (auto [id, node] : g.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    std::unordered_set<Id> constant_fed;
    for (Id in : sum->inputs) {
      const Layer& l = g[in].layer;
      const auto kind = l.kind();
      if (kind == LayerDiscriminants::PreviousTimestep) {
        // The accumulator takes in the product a state stores, one timestep
        // later, at the end of the timestep before; folded, the state would
        // store a constant, which no accumulator can take in.
        const Id stored = split_mxvs::summed_value(gir, sinks, in);
        if (stored != in && g[stored].layer.get_if<layers::MxV>() != nullptr) read_through_states.insert(stored);
        continue;
      }
      // Constant inputs are left for fold_sum_constants; any other input besides PreviousTimestep
      // and MxV stops.
      if (kind == LayerDiscriminants::Constant) continue;
      const auto* m = l.get_if<layers::MxV>();
      if (m == nullptr) base::stopf("internal compiler error: unexpected input to Sum: {}", l.layer_type_name());
      if (auto x = buffer_input(*m); x && is_constant(g[*x].layer)) constant_fed.insert(in);
    }
    if (constant_fed.empty()) continue;
    // With a full-weight product left to take their values as bias, the
    // constant-fed products may become constants; otherwise they must stay
    // products, since a Sum cannot hold a constant input without one.
    const bool all_full_weight_constant_fed = std::ranges::all_of(
        sum->inputs, [&](Id in) { return !is_full_weight(g[in]) || constant_fed.contains(in); });
    // For example, for Sum{a, b} where a reads a model input and b reads a constant, a is full
    // weight and not constant-fed, so b goes to foldable. For Sum{k, b}, b is the only full-weight
    // product and lands in unfoldable.
    auto& into = all_full_weight_constant_fed ? out.unfoldable : out.foldable;
    into.insert(constant_fed.begin(), constant_fed.end());
  }
  // A product read through a state stays unfoldable even if another Sum marked it foldable.
  for (Id id : read_through_states) out.foldable.erase(id);
  out.unfoldable.insert(read_through_states.begin(), read_through_states.end());
  return out;
}

NodeValue eval_constant(const Node& n, const Gir& gir, const hw::config::HwConfig& config) {
  // A constant node needs no inputs and no cell states to be evaluated.
  CellStates none;
  return eval_node(n, gir, config, {}, none);
}

class Folder {
 public:
  // The Sum classes and the user counts are taken once from the old graph, before any node is
  // rebuilt.
  Folder(const Gir& gir, const hw::config::HwConfig& config)
      : gir_(gir),
        old_(gir.graph),
        config_(config),
        classes_(classify_sum_inputs(gir)),
        users_(old_.num_users_map()),
        rebuild_(gir) {}

  // The rebuilt GIR and whether anything was folded.
  std::pair<Gir, bool> run() && {
    // Visits in index order; copy and map_ lookups depend on each input having been visited first,
    // so map_ holds its new id.
    for (auto [id, node] : old_.iter()) visit(id, node);
    return {std::move(rebuild_).finish(), changed_};
  }

 private:
  // Priority: a Sum with any constant input moves them into a product's bias; otherwise a forced
  // or eligible node becomes a Constant; anything else is copied unchanged.
  void visit(Id id, const Node& n) {
    const std::span<const Id> data = n.data_input_ids();
    std::vector<Id> constants;
    for (Id in : data)
      if (is_constant(old_[in].layer)) constants.push_back(in);

    if (n.layer.kind() == LayerDiscriminants::Sum && !constants.empty()) return fold_sum_constants(id, n, constants);
    if (classes_.foldable.contains(id) || foldable(id, n, data, constants.size())) return fold(id, n, data);
    rebuild_.copy(id, n);
  }

  bool foldable(Id id, const Node& n, std::span<const Id> data, std::size_t num_constants) const {
    // Nodes without data inputs (constants and model inputs themselves) and nodes with even one
    // non-constant input never fold.
    if (data.empty() || num_constants != data.size()) return false;
    switch (n.layer.kind()) {
      case LayerDiscriminants::Sum:
      case LayerDiscriminants::TimestepSink:
      case LayerDiscriminants::WeightWrite:
      case LayerDiscriminants::Output:
        return false;
      default:
        break;
    }
    // Each constant input must have exactly one reader, so folding never duplicates a constant
    // that something else still reads.
    if (!std::ranges::all_of(data, [&](Id in) { return *users_.get(in) == 1; })) return false;
    if (classes_.unfoldable.contains(id)) return false;
    const ActivationOutputFeatures* f = n.output_features.activation();
    if (f == nullptr) return false;
    // A constant costs its memory in every timestep; never grow it.
    return constant_activation(old_[data[0]]).num_memory_elements() >= f->num_memory_elements();
  }

  void fold(Id id, const Node& n, std::span<const Id> data) {
    changed_ = true;
    std::vector<NodeValue> inputs;
    node_meta::NodeMeta meta;
    std::vector<Id> sources{id};
    for (std::size_t i = 0; i < data.size(); ++i) {
      const Node& in = old_[data[i]];
      inputs.push_back(eval_constant(in, gir_, config_));
      // The metadata is the union over all inputs and then the node itself, and the sources list
      // the node and every input.
      meta = i == 0 ? in.meta : node_meta::NodeMeta::union_of(std::move(meta), in.meta);
      sources.push_back(data[i]);
    }
    meta = data.empty() ? n.meta : node_meta::NodeMeta::union_of(std::move(meta), n.meta);
    CellStates none;
    // The value comes out of eval_node with the node's clamp already applied, which is why the new
    // Constant gets an empty NodeClamp.
    NodeValue value = eval_node(n, gir_, config_, std::move(inputs), none);
    if (!value.is_activation())
      base::stop("we should have ensured this is an activation because Constants can only output activations");
    Node folded{layers::Constant{rw_.builder.new_activation_id(), std::move(value).into_array().into_vec()},
                NodeClamp{}, n.output_features, GirCore::input(), std::move(meta)};
    map_.insert(id, out_.add_node(std::move(folded), sources));
  }

  // Sums all constant inputs into one vector and adds it to the bias of the Sum's first Standard
  // product. It then rebuilds that product and a Sum that reads the remaining inputs plus the new
  // product, last.
  void fold_sum_constants(Id id, const Node& n, const std::vector<Id>& constants) {
    changed_ = true;
    const auto& sum = *n.layer.get_if<layers::Sum>();
    const auto m_it = std::ranges::find_if(sum.inputs, [&](Id in) { return is_full_weight(old_[in]); });
    if (m_it == sum.inputs.end())
      base::stop("unfoldable_mxvs check should not allow sum with constant input and no full weight input");
    const Id m_id = *m_it;
    const Node& m_node = old_[m_id];

    // Sized by the first constant; add_into asserts that every other constant has the same length.
    std::vector<float> total(constant_activation(old_[constants[0]]).num_elements, 0.0f);
    for (Id c : constants) {
      const NodeValue v = eval_constant(old_[c], gir_, config_);
      if (!v.is_activation()) base::stop("Constants should output activations");
      add_into(total, v.array().data());
    }

    const auto& m = *m_node.layer.get_if<layers::MxV>();
    if (m.mode.dynamic_weight()) base::stop("internal error: entered unreachable code");
    // The Sum's own bias, merged with the product's bias so the new Sum can drop it.
    std::optional<nd::Array<float>> bias = recovered_bias(id);
    if (std::optional<nd::Array<float>> m_bias = recovered_bias(m_id)) {
      if (bias) {
        std::vector<float> b = std::move(*bias).into_vec();
        add_into(b, m_bias->data());
        bias = nd::Array<float>::vector(std::move(b));
      } else {
        bias = std::move(m_bias);
      }
    }
    // The biases are added before the constants, so each element is computed as bias + constants;
    // in f32 this order changes the result.
    if (bias) add_into(total, bias->data(), /*addend_first=*/true);
    const GirBiasId new_bias =
        rw_.biases.find_or_add_bias(weights::Bias::split_and_pad(nd::Array<float>::vector(std::move(total)), config_.block_size));

    std::vector<Id> sources{m_id};
    sources.insert(sources.end(), constants.begin(), constants.end());
    // The new product reads the rebuilt version of the old product's input with the old weights
    // and the merged bias.
    const Id m_new = out_.add_node(Node{layers::MxV{mxv::MxVMode::standard_buffer_only(map_[m.mode.input()]),
                                                    GirWeightInfo{rw_.map(m.weights.id)}, new_bias,
                                                    rw_.builder.new_activation_id()},
                                        NodeClamp{}, m_node.output_features, m_node.core, m_node.meta},
                                   sources);

    std::vector<Id> inputs;
    for (Id in : sum.inputs)
      if (in != m_id && std::ranges::find(constants, in) == constants.end()) inputs.push_back(map_[in]);
    inputs.push_back(m_new);
    std::optional<LstmPostOp> lstm = sum.lstm_post_op;
    if (lstm) lstm->cell_state_id = rw_.map(lstm->cell_state_id);
    // The Sum's bias is now part of the product's, so the new Sum has none; the LSTM post-op keeps
    // its cell state, remapped to the new graph.
    layers::Sum folded{std::move(inputs), rw_.builder.new_activation_id(), std::nullopt, lstm};
    map_.insert(id, out_.add_node(Node{std::move(folded), n.clamp, n.output_features, n.core, n.meta}, {id}));
  }

  // total[i] += v[i], or total[i] = v[i] + total[i] when the addend comes first.
  static void add_into(std::vector<float>& total, std::span<const float> v, bool addend_first = false) {
    base::assert_eq(total.size(), v.size(), "constant inputs of a Sum should have the Sum's length");
    for (std::size_t i = 0; i < v.size(); ++i) total[i] = addend_first ? v[i] + total[i] : total[i] + v[i];
  }

  std::optional<nd::Array<float>> recovered_bias(Id id) const {
    std::optional<weights::Bias> b = gir_.bias(id);
    return b ? b->recover_bias() : std::nullopt;
  }

  const Gir& gir_;
  const GirGraph& old_;
  const hw::config::HwConfig& config_;
  SumClassification classes_;
  dense_hash_map::map::DenseHashMap<Id, std::size_t> users_;
  rewriter::Rebuild rebuild_;
  rewriter::GirRewriter& rw_ = rebuild_.rw;
  GirGraph& out_ = rebuild_.out;
  ml_graph::RewriteIdMap& map_ = rebuild_.map;
  bool changed_ = false;
};

}  // namespace

Gir fold_constant_precision_conversions(Gir gir) {
  // Stops when the graph is already allocated.
  rewriter::check_not_allocated(gir);
  rewriter::Rebuild r(gir);
  const GirGraph& old = gir.graph;

  for (auto [old_id, node] : old.iter()) {
    // Only run for its stop: every Constant or Zeros node must output an activation.
    if (is_constant(node.layer)) constant_features(node);
    const auto kind = node.layer.kind();
    if (kind == LayerDiscriminants::HalfToSingle || kind == LayerDiscriminants::SingleToHalf) {
      // Looks at the rebuilt input, so a conversion of a conversion of a constant also folds,
      // because the first conversion has already become a constant in r.out.
      const Node& k = r.out[r.map[node.input_ids()[0]]];
      if (is_constant(k.layer)) {
        const std::size_t n = constant_features(k).num_elements;
        // Keeps the constant's layer, clamp, core and metadata, and changes only the precision of
        // its output features.
        Node folded{k.layer, k.clamp,
                    kind == LayerDiscriminants::HalfToSingle ? ActivationOutputFeatures::single(n)
                                                             : ActivationOutputFeatures::half(n),
                    k.core, k.meta};
        r.map.insert(old_id, r.out.add_node(std::move(folded), {old_id}));
        continue;
      }
    }
    r.copy(old_id, node);
  }
  return std::move(r).finish();
}

bool constant_fold_step(Gir& gir, const hw::config::HwConfig& config) {
  auto [next, changed] = Folder(gir, config).run();
  // The graph is replaced by the rebuilt one even when nothing folded.
  gir = std::move(next);
  return changed;
}

void constant_fold(Gir& gir, const hw::config::HwConfig& config) {
  while (constant_fold_step(gir, config)) {
  }
}

}  // namespace quarn2_compiler_core::gir

// The answers of the exact tensor-RAM test, shared by the allocation attempts
// of one network. Attempts whose strategies make no difference for a network
// place its nodes the same way, one after the other, and ask the exact test
// the same questions; an answer is a pure function of the placement, so the
// first attempt to ask computes it and the others read it, in any order.
//
// A placement is stored as a tree: a root holds every node's core, key and
// whether it is in the placed order, as an attempt first saw them; each
// child is one more node placed. An attempt walks the tree as it places
// nodes and compares the placement it sees with the one it walked to before
// every question, so no answer is ever read for another placement.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

template <class K>
class ExactAnswers {
 public:
  // Every node's part of a placement, by dense index: its compute core
  // (0 none, 1 + k core k), its key, and whether it is in the placed order.
  struct Placement {
    bool noc = false;
    std::vector<std::uint32_t> cores;
    std::vector<std::optional<K>> keys;
    std::vector<std::uint8_t> ordered;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  // One node taking its place (or, for the node on trial, asking to).
  struct Step {
    std::uint64_t node = 0;  // dense index
    std::uint32_t core = 0;  // as in Placement::cores
    std::optional<K> key;
    bool ordered = false;
    friend auto operator<=>(const Step&, const Step&) = default;
    friend bool operator==(const Step&, const Step&) = default;
  };
  // The test's outcome: none when the placement fits.
  using Answer = std::optional<errors::CoreAllocationError>;

  class State;

  // The answers are shared only by compiles for `hw_config`.
  explicit ExactAnswers(const hw::config::HwConfig& hw_config) : hw_config_(hw_config) {}
  const hw::config::HwConfig& hw_config() const { return hw_config_; }

  // The state of `placement`, added when new.
  const State* root(Placement placement) {
    const std::lock_guard lock(mutex_);
    for (const auto& r : roots_)
      if (*r->root_ == placement) return r.get();
    auto state = std::make_unique<State>();
    state->placement_ = std::make_unique<Placement>(std::move(placement));
    state->root_ = state->placement_.get();
    roots_.push_back(std::move(state));
    return roots_.back().get();
  }
  // The state after `step` from `from`, added when new.
  const State* next(const State* from, const Step& step) {
    const std::lock_guard lock(mutex_);
    auto& child = const_cast<State*>(from)->next_[step];
    if (!child) {
      child = std::make_unique<State>();
      child->parent_ = from;
      child->step_ = step;
      child->root_ = from->root_;
    }
    return child.get();
  }
  // The answer for `trial` in `at`, when some attempt gave it.
  std::optional<Answer> answer(const State* at, const Step& trial) const {
    const std::lock_guard lock(mutex_);
    const auto it = at->answers_.find(trial);
    if (it == at->answers_.end()) return std::nullopt;
    ++read_;
    return it->second;
  }
  // How many answers were read rather than computed (under concurrent
  // attempts, a figure of the run, not of the network).
  std::uint64_t answers_read() const {
    const std::lock_guard lock(mutex_);
    return read_;
  }
  void remember(const State* at, const Step& trial, Answer answer) {
    const std::lock_guard lock(mutex_);
    const_cast<State*>(at)->answers_.try_emplace(trial, std::move(answer));
  }
  // The placement of `at`, with `trial` placed when given.
  Placement placement(const State* at, const Step* trial) const {
    const std::lock_guard lock(mutex_);
    std::vector<const Step*> steps;
    for (const State* s = at; s->parent_ != nullptr; s = s->parent_) steps.push_back(&s->step_);
    Placement out = *at->root_;
    auto apply = [&](const Step& s) {
      base::check(s.node < out.cores.size(), "a placement step names a node of the network");
      out.cores[s.node] = s.core;
      out.keys[s.node] = s.key;
      out.ordered[s.node] = s.ordered;
    };
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) apply(**it);
    if (trial != nullptr) apply(*trial);
    return out;
  }

  class State {
   public:
    State() = default;

   private:
    friend class ExactAnswers;
    const State* parent_ = nullptr;
    Step step_;  // from the parent
    const Placement* root_ = nullptr;
    std::unique_ptr<Placement> placement_;  // a root's own
    std::map<Step, std::unique_ptr<State>> next_;
    std::map<Step, Answer> answers_;
  };

 private:
  hw::config::HwConfig hw_config_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<State>> roots_;
  mutable std::uint64_t read_ = 0;
};

}  // namespace quarn2_compiler_core::gir::allocation

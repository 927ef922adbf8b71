// A visitor made of several lambdas, one per alternative of a variant:
// std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, v).
#pragma once

namespace base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace base

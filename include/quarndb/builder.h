/// @file
/// The owner of a builder (Finder, AtomicRuleSet, Shield), as Collection::Find,
/// Collection::Atomic and Database::Shield return it. It owns the builder as a std::unique_ptr
/// does, and converts to one.
///
/// Calls chained on a temporary owner end in the same statement, and only there:
/// @code{.cpp}
///   auto found = coll->Find()->Limit(2).Run();    // fine: the finder lives until the ';'
///   auto& f = coll->Find()->Limit(2);             // does not compile: it would dangle
///   auto f = coll->Find();  f->Limit(2);          // keep the owner to keep the builder
/// @endcode
/// On a temporary owner, `->` gives the builder's chain view (B::Chain), whose setters return
/// the view as an rvalue, which no `auto&` binds to; `*` and get() on a temporary owner do not
/// compile either.
///
/// Thread-safety: as the builder it owns (one thread at a time).
#ifndef QUARNDB_QUARNDB_BUILDER_H_
#define QUARNDB_QUARNDB_BUILDER_H_

#include <cstddef>
#include <memory>
#include <utility>

namespace quarndb {

/// Owns one builder of type B, which names its chain view as B::Chain (see the file comment).
template <typename B>
class BuilderPtr {
 public:
  using element_type = B;  ///< the builder's type, as std::unique_ptr names it

  BuilderPtr() = default;
  /// Takes over `p` (may be null).
  BuilderPtr(std::unique_ptr<B> p) : p_(std::move(p)) {}  // NOLINT(google-explicit-constructor)
  ///@{
  /// Takes over `other`'s builder; `other` is left empty.
  BuilderPtr(BuilderPtr&& other) noexcept : p_(std::move(other.p_)) {}
  BuilderPtr& operator=(BuilderPtr&& other) noexcept {
    p_ = std::move(other.p_);
    return *this;
  }
  ///@}
  BuilderPtr(const BuilderPtr&) = delete;
  BuilderPtr& operator=(const BuilderPtr&) = delete;

  /// The builder, to use and keep using while this owner lives.
  B* operator->() const& { return p_.get(); }
  /// The builder's chain view, for calls that end in this statement.
  typename B::Chain* operator->() && {
    chain_ = typename B::Chain(p_.get());
    return &chain_;
  }
  ///@{
  /// The builder, on an owner that stays (not on a temporary one, whose builder goes with it).
  B& operator*() const& { return *p_; }
  B& operator*() && = delete;  // the builder would go with the temporary owner
  B* get() const& { return p_.get(); }
  B* get() && = delete;
  ///@}

  ///@{
  /// Whether this owner holds a builder.
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const BuilderPtr& p, std::nullptr_t) { return p.p_ == nullptr; }
  ///@}

  /// The builder as a std::unique_ptr; this owner is left empty.
  operator std::unique_ptr<B>() && { return std::move(p_); }  // NOLINT
  /// Gives up ownership: the caller deletes the builder.
  B* release() { return p_.release(); }
  /// Deletes the builder (if any) and takes `p` instead.
  void reset(B* p = nullptr) { p_.reset(p); }

 private:
  std::unique_ptr<B> p_;
  typename B::Chain chain_{nullptr};
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_BUILDER_H_

// The one way into the callbacks module: take the interpreter lock, import the module by name,
// look the callable up, build and pack the arguments, call, release everything, give the lock
// back. Nothing is kept between invocations and no failure reaches the caller: each one is a
// single error line in the renderer's log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvend::bridge {

// One positional argument, as a plain driver value; it becomes a Python object only inside the
// invocation, under the interpreter lock.
struct Arg {
  enum class Kind { Signed, Unsigned, Flag, Text, Address, Product };
  Kind kind;
  long long number;     // Signed, Unsigned (0 .. 2^32-1), Flag (0 / 1); Product: first factor
  long long factor;     // Product: second factor
  const void* pointer;  // Text (zero-terminated, meant as UTF-8), Address

  static Arg signed32(int32_t v) { return {Kind::Signed, v, 0, nullptr}; }
  static Arg unsigned32(uint32_t v) { return {Kind::Unsigned, v, 0, nullptr}; }
  static Arg flag(bool v) { return {Kind::Flag, v ? 1 : 0, 0, nullptr}; }
  static Arg text(const char* v) { return {Kind::Text, 0, 0, v}; }
  static Arg address(const void* v) { return {Kind::Address, 0, 0, v}; }
  // The exact product of two counts of 0 .. 2^32, as one Python int: made as a long when it fits
  // one, and otherwise multiplied in Python (2^32 × 2^32 fits no 64-bit integer).
  static Arg product(int64_t a, int64_t b) { return {Kind::Product, a, b, nullptr}; }
};

inline constexpr std::size_t kMaxArgs = 11;

// Calls `callable` of the callbacks module with `count` positional arguments; with none, the
// callable gets no argument tuple at all. Never throws.
void invoke(const char* callable, const Arg* args, std::size_t count) noexcept;

template <std::size_t N>
void invoke(const char* callable, const std::array<Arg, N>& args) noexcept {
  static_assert(N <= kMaxArgs, "more arguments than the bridge packs");
  invoke(callable, args.data(), N);
}

inline void invoke(const char* callable) noexcept { invoke(callable, nullptr, 0); }

// A render begins (a driver opens): the next invocation checks afresh which interpreter the
// process offers, and the next one that finds no running interpreter says so again. Within one
// render that failure is logged once, at the first invocation that meets it; every other failure is
// logged at each invocation.
void begin_render() noexcept;

// Logs one failure in the bridge's error format. For failures found outside an invocation.
void report_failure(const char* message) noexcept;

}  // namespace orvend::bridge

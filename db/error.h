#pragma once
// One error value for the whole tool: a text, and optionally the error it wraps, so that a
// stage's message can sit on top of the server's error while callers can still reach it.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mig {

// A failed statement of a group whose log entry waits for the group's caller: logged when the
// group stands as failed, dropped when its rows are written again one at a time (the log then
// shows the row's own statement). db/grouped_writes.h.
struct UnloggedStatement;

struct Error {
    std::string message;                 // full text, inner errors' texts included
    std::shared_ptr<const Error> cause;  // the wrapped error, when a "%w" kept it
    unsigned code = 0;                   // server or client error number, 0 when none
    std::string sqlState;                // five characters for server errors
    // Set only on a group's failure, and kept by wrapping: see UnloggedStatement.
    std::shared_ptr<const UnloggedStatement> unlogged;

    // True when this error or one it wraps has the given number.
    bool hasCode(unsigned c) const {
        for (const Error* e = this; e; e = e->cause.get())
            if (e->code == c) return true;
        return false;
    }
};

inline Error makeError(std::string text) { return Error{std::move(text), nullptr, 0, {}, nullptr}; }

// Wraps `inner` under a message whose "{}" receives the inner text, as "%w" does.
template <typename... Args>
Error wrapError(const Error& inner, fmt::format_string<Args..., const std::string&> f,
                Args&&... args) {
    Error e;
    e.message = fmt::format(f, std::forward<Args>(args)..., inner.message);
    e.cause = std::make_shared<const Error>(inner);
    e.unlogged = inner.unlogged;
    return e;
}

// "%v; %w": an earlier error with a later one attached.
inline Error joinErrors(const Error& first, const Error& later) {
    Error e;
    e.message = first.message + "; " + later.message;
    e.cause = std::make_shared<const Error>(later);
    e.code = first.code;
    e.sqlState = first.sqlState;
    e.unlogged = first.unlogged ? first.unlogged : later.unlogged;
    return e;
}

// Success or an error.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit on purpose, `return err;`
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }
    Error& error() { return *err_; }

  private:
    std::optional<Error> err_;
};

inline Status okStatus() { return {}; }

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T v) : v_(std::move(v)) {}               // NOLINT
    Result(Error e) : v_(std::move(e)) {}           // NOLINT
    Result(Status s) : v_(std::move(s.error())) {}  // only for failed statuses
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }
    Status status() const { return ok() ? Status() : Status(error()); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace mig

/*
 * Checks how C++, KJ and Python errors cross between this layer and Python. The `PythonErrors`
 * fixture starts an embedded interpreter, fills a module through `makeErrorModule`, and looks at
 * errors from both sides: as objects that `makeErrorObject` builds and as exceptions that a Python
 * `except` catches. The `RethrowError` tests go the other way, from an error struct built on a
 * schema parsed in memory to a C++ `Exception`. The `PythonCapnpErrorCategory` tests pin the code
 * table beneath both, with its texts, its kinds and the rules that tell this process's lack of
 * memory from a peer's. Most tests walk a table, so a new mapping is usually a new row.
 */
#include "api/python/capnp/src/error.h"

#include "core/api_error_messages.h"
#include "core/error_kind.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "core/exceptions.h"

#include <capnp/message.h>
#include <capnp/schema-parser.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>
#include <pybind11/embed.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vornak::python {
namespace {

namespace py = pybind11;

// What Cap'n Proto's message builder throws when it cannot allocate a segment of 268435457 words.
kj::Exception segmentRefused() {
  // KJ writes the argument's name and value into the description, so it ends in "size = 268435457"
  // and renaming this variable changes that text. The expected messages count 8 bytes a word:
  // 268435457 * 8 = 2147483656 bytes.
  const unsigned size = 268435457;
  return KJ_ASSERT_NONNULL(kj::runCatchingExceptions([size] {
    KJ_FAIL_SYSCALL("calloc(size, sizeof(word))", ENOMEM, size);
  }));
}

// One interpreter per test process (each test case runs in a process of its own).
class PythonErrors : public ::testing::Test {
 protected:
  // The order matters: no Python object can be made before the interpreter runs, and `errorsClass`
  // finds nothing until `makeErrorModule` has added `errors`. The interpreter and the module are
  // not deleted, so the interpreter is not finalized while static handles still refer to its
  // objects.
  static void SetUpTestSuite() {
    interpreter_ = new py::scoped_interpreter();
    module_ = new py::module_(py::module_::create_extension_module("_comms", nullptr, &def_));
    makeErrorModule(*module_);
    // Throws from inside a bound function, because pybind11 runs its exception translators only
    // when a C++ exception leaves one; `seenAs` does not go through them. The default case also
    // covers the formatting of `throwError`: the argument 5 gives "late by 5 ms".
    module_->def("raise_error", [](int which) {
      switch (which) {
        case 0:
          throw Exception(PythonCapnpErrc::KeyError, "no such id");
        case 1:
          throw kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str("gone"));
        case 2:
          throw std::runtime_error("plain");
        default:
          throwError(PythonCapnpErrc::Timeout, "late by {} ms", 5u);
      }
    });
  }

  static py::object errorsClass(const char* name) { return module_->attr("errors").attr(name); }

  // The class and message a Python program sees for `error`.
  static std::pair<std::string, std::string> seenAs(std::exception_ptr error) {
    // A null `error` is allowed here and gives an instance too. The class is read from the object
    // itself, so a built-in such as `KeyError` shows as itself and not as a class of `errors`.
    const auto object = makeErrorObject(error);
    return {py::str(py::type::handle_of(object).attr("__qualname__")).cast<std::string>(),
            py::str(object).cast<std::string>()};
  }

  // Static because CPython keeps a pointer to the definition for as long as the module lives.
  static inline PyModuleDef def_{};
  static inline py::scoped_interpreter* interpreter_ = nullptr;
  static inline py::module_* module_ = nullptr;
};

TEST_F(PythonErrors, SubmoduleHasTheClassHierarchy) {
  const auto errors = module_->attr("errors");
  EXPECT_EQ(py::str(errors.attr("__doc__")).cast<std::string>(), "Exception classes.");
  const auto base = errorsClass("BaseError");
  // Being a `RuntimeError` lets a Python program catch the layer's own errors with a plain `except
  // RuntimeError`. The built-ins that some codes map to, such as `KeyError`, are outside this
  // hierarchy.
  EXPECT_TRUE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base.ptr()),
                               reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)));
  EXPECT_EQ(py::str(base.attr("__module__")).cast<std::string>(), "_comms.errors");
  // These eight and `BaseError` make up the nine classes of the submodule. Each is looked up by
  // the name it must also report in `__name__`, so an attribute bound to the wrong class fails.
  for (const char* name : {"CancelledError", "NotFoundError", "OverwhelmedError", "UnimplementedError",
                           "BadRequestError", "TimeoutError", "UnavailableError", "DisconnectError"}) {
    const auto cls = errorsClass(name);
    EXPECT_TRUE(PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                 reinterpret_cast<PyTypeObject*>(base.ptr())))
        << name;
    EXPECT_EQ(py::str(cls.attr("__name__")).cast<std::string>(), name);
  }
}

TEST_F(PythonErrors, ExceptionsMapToClasses) {
  using Type = kj::Exception::Type;
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* expectedClass;
    const char* expectedMessage;
  };
  const auto kj = [](Type type) {
    return std::make_exception_ptr(kj::Exception(type, __FILE__, __LINE__, kj::str("k")));
  };
  // The cast admits numbers that have no enumerator, such as 55, which must fall back to
  // `BaseError` instead of failing.
  const auto pycapnp = [](int code) {
    return std::make_exception_ptr(Exception(static_cast<PythonCapnpErrc>(code), "m"));
  };
  // These codes belong to another category than the layer's own, so the class follows from the
  // code's kind and not from its number.
  const auto api = [](QNResult_enum code) { return std::make_exception_ptr(Exception(code, "a")); };
  // The route matters as much as the error. A bare KJ `FAILED` is a `BadRequestError`, but the
  // same type wrapped as an error code is a `BaseError`; `DISCONNECTED` likewise turns from
  // `DisconnectError` into `UnavailableError`. A `QNIOException` is judged by its C++ type before
  // its code: with 0x800D, which alone gives `TimeoutError`, it is still `UnavailableError`. The
  // message 'm' has quotes for `KeyError` because Python's `str` of a `KeyError` is the repr of
  // its argument.
  const Case cases[] = {
      {"ValueError code", pycapnp(100), "ValueError", "m"},
      {"DisconnectError code", pycapnp(101), "DisconnectError", "m"},
      {"KeyError code", pycapnp(102), "KeyError", "'m'"},
      {"RuntimeError code", pycapnp(2), "BaseError", "m"},
      {"Internal code", pycapnp(7), "BaseError", "m"},
      {"Ok code", pycapnp(0), "BaseError", "m"},
      {"Cancelled code", pycapnp(1), "CancelledError", "m"},
      {"NotFound code", pycapnp(3), "NotFoundError", "m"},
      {"Timeout code", pycapnp(9), "TimeoutError", "m"},
      {"code outside the table", pycapnp(55), "BaseError", "m"},
      {"kj FAILED", kj(Type::FAILED), "BadRequestError", "k"},
      {"kj OVERLOADED", kj(Type::OVERLOADED), "OverwhelmedError", "k"},
      {"kj DISCONNECTED", kj(Type::DISCONNECTED), "DisconnectError", "k"},
      {"kj UNIMPLEMENTED", kj(Type::UNIMPLEMENTED), "UnimplementedError", "k"},
      {"kj segment allocation refused", std::make_exception_ptr(segmentRefused()), "MemoryError",
       "Out of memory: a message segment of 268435457 words (2147483656 bytes) could not be allocated."},
      {"MemoryError code", pycapnp(103), "MemoryError", "m"},
      {"std::bad_alloc", std::make_exception_ptr(std::bad_alloc()), "MemoryError", "std::bad_alloc"},
      {"api timeout by kind", api(static_cast<QNResult_enum>(0x800D)), "TimeoutError", "a"},
      {"api unavailable by kind", api(static_cast<QNResult_enum>(0x8014)), "UnavailableError", "a"},
      {"api general error", api(static_cast<QNResult_enum>(0x8000)), "BaseError", "a"},
      {"io exception whatever its code",
       std::make_exception_ptr(QNIOException("io", static_cast<QNResult_enum>(0x800D))), "UnavailableError",
       "io"},
      {"kj code wrapped: FAILED is internal",
       std::make_exception_ptr(Exception(kj::make_error_code(Type::FAILED), "w")), "BaseError", "w"},
      {"kj code wrapped: DISCONNECTED is unavailable",
       std::make_exception_ptr(Exception(kj::make_error_code(Type::DISCONNECTED), "w")), "UnavailableError",
       "w"},
      {"foreign code",
       std::make_exception_ptr(
           Exception(boost::system::error_code(5, boost::system::generic_category()), "f")),
       "BaseError", "f"},
      {"standard exception", std::make_exception_ptr(std::runtime_error("s")), "BaseError", "s"},
      {"thrown integer", std::make_exception_ptr(7), "BaseError", ""},
      {"null pointer", std::exception_ptr(), "BaseError", ""},
  };
  for (const auto& c : cases) {
    const auto [cls, message] = seenAs(c.error);
    EXPECT_EQ(cls, c.expectedClass) << c.what;
    EXPECT_EQ(message, c.expectedMessage) << c.what;
  }
}

TEST_F(PythonErrors, TranslatorHandlesOnlyOwnAndKjExceptions) {
  struct Case {
    int which;
    const char* expectedClass;
    const char* expectedText;
  };
  // Row 2 marks the difference from `makeErrorObject`: the translator leaves a
  // `std::runtime_error` to pybind11, which raises `RuntimeError`, while `makeErrorObject` turns
  // the same C++ type into a `BaseError`.
  const Case cases[] = {
      {0, "KeyError", "'no such id'"},
      {1, "DisconnectError", "gone"},
      {2, "RuntimeError", "plain"},  // pybind11's own translation, not BaseError
      {3, "TimeoutError", "late by 5 ms"},
  };
  for (const auto& c : cases) {
    py::dict scope;
    scope["m"] = *module_;
    scope["which"] = c.which;
    // Python unbinds `e` when the `except` block ends, so the script keeps strings in `seen` and
    // not the exception.
    py::exec(R"(
try:
    m.raise_error(which)
    seen = None
except Exception as e:
    seen = (type(e).__name__, str(e), type(e).__module__)
)",
             scope);
    // When nothing was raised `seen` is None, which does not convert to a tuple, so the cast
    // throws and the test fails.
    const auto seen = scope["seen"].cast<py::tuple>();
    EXPECT_EQ(seen[0].cast<std::string>(), c.expectedClass) << c.which;
    EXPECT_EQ(seen[1].cast<std::string>(), c.expectedText) << c.which;
  }
}

TEST_F(PythonErrors, APythonErrorReadsAsOneLineWithItsTypeWhateverItsMessageHolds) {
  struct Case {
    const char* raised;  // a Python expression for the exception
    std::string_view text;
  };
  const Case cases[] = {
      {R"(ValueError("first\nsecond\r\nthird"))", R"(ValueError: first\nsecond\r\nthird)"},
      {R"(ValueError("nul\0after"))", R"(ValueError: nul\x00after)"},
      {R"(ValueError("\x1b[2J\x1b[31mred\x9b0m"))", R"(ValueError: \x1b[2J\x1b[31mred\u009b0m)"},
      {R"(ValueError("lone \udc80 surrogate"))", R"(ValueError: lone \udc80 surrogate)"},
      {R"(type("Odd\nName", (Exception,), {})("x"))", R"(Odd\nName: x)"},
      // What programs match reads as it always did, backslashes included.
      {R"(ValueError("C:\\dir \"q\" {} caf\u00e9"))", "ValueError: C:\\dir \"q\" {} caf\u00e9"},
  };
  for (const auto& c : cases) {
    // The value is an exception instance that was never raised, so this takes the overload for a
    // handle; the overload for a caught error is tested further down.
    const auto error = py::eval(c.raised);
    EXPECT_EQ(describePythonError(error), c.text) << c.raised;
  }
}

TEST_F(PythonErrors, ALackOfMemoryThatNamesNothingIsNamedAndEveryOtherErrorPassesAsItWas) {
  // Constructing `error_already_set` fetches the pending error and clears it, so building the
  // table leaves no Python error pending for the next row or the loop.
  const auto python = [](PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    return std::make_exception_ptr(py::error_already_set());
  };
  // Kept in a variable so that the table and the final comparison share one exception object; the
  // rows that must pass untouched are compared by identity.
  const auto own = std::make_exception_ptr(Exception(PythonCapnpErrc::MemoryError, "m"));
  // pybind11's failure to make an object, which leaves Python's `MemoryError` pending.
  const auto unmade = std::make_exception_ptr(std::runtime_error("Could not allocate bytes object!"));
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool memoryErrorPending;
    const char* expectedClass;  // null: the very error passes
    const char* expectedMessage;
  };
  const Case cases[] = {
      {"std::bad_alloc", std::make_exception_ptr(std::bad_alloc()), false, "MemoryError",
       "Out of memory: no room."},
      {"Python's bare MemoryError", python(PyExc_MemoryError, ""), false, "MemoryError",
       "Out of memory: no room."},
      {"pybind11's failure", unmade, true, "MemoryError", "Out of memory: no room."},
      {"a MemoryError with its text", python(PyExc_MemoryError, "Out of memory: a copy."), false,
       "MemoryError", "Out of memory: a copy."},
      {"KJ's refused segment", std::make_exception_ptr(segmentRefused()), false, "MemoryError",
       "Out of memory: a message segment of 268435457 words (2147483656 bytes) could not be allocated."},
      {"the system's own", own, false, nullptr, nullptr},
      {"pybind11's failure for another reason", unmade, false, nullptr, nullptr},
      {"another Python error", python(PyExc_ValueError, "bad"), false, nullptr, nullptr},
      {"another KJ error", std::make_exception_ptr(KJ_EXCEPTION(OVERLOADED, "busy")), false, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // Set right before the call under test, because Python API calls must not run with an error
    // already pending.
    if (c.memoryErrorPending) {
      PyErr_NoMemory();
    }
    // The callback supplies only the part after "Out of memory: ". Errors that already carry their
    // own text, such as the refused segment, must not show "no room.".
    const auto named = lackOfMemoryNamed(c.error, [] { return std::string("no room."); });
    // An error left pending would surface in a later, unrelated Python call, so it must be gone in
    // every row, including the one that set it.
    EXPECT_FALSE(PyErr_Occurred()) << c.what;
    if (c.expectedClass == nullptr) {
      // Equal `exception_ptr`s refer to the same exception object, so this rules out a copy or a
      // rewrapped error with the same text.
      EXPECT_EQ(named, c.error) << c.what;
    } else {
      EXPECT_EQ(seenAs(named), std::make_pair(std::string(c.expectedClass), std::string(c.expectedMessage)))
          << c.what;
    }
  }
}

TEST_F(PythonErrors, APythonErrorReadsAsItsTypeAndMessageWithoutTheStack) {
  py::dict scope;
  // The error is raised inside a Python function so that it carries a traceback; an instance that
  // was only constructed would have none to leave out.
  py::exec("def fail():\n    raise ValueError('bad')\n", scope);
  std::exception_ptr caught;
  try {
    scope["fail"]();
  } catch (const py::error_already_set& error) {
    // Guards the premise: if pybind11's own text held no stack, the next check would pass without
    // proving that the description drops it.
    ASSERT_NE(std::string(error.what()).find("At:"), std::string::npos) << "pybind11's text has the stack";
    EXPECT_EQ(describePythonError(error), "ValueError: bad");
    // Keeps the exception alive after the handler ends, for the checks below and for the other
    // thread.
    caught = std::current_exception();
  }
  // Where the system quotes any error: log records, exception texts.
  EXPECT_EQ(extractMessage(caught), "ValueError: bad");
  // A Python error does not come back as its own class: the `ValueError` becomes a `BaseError`
  // whose message names the original type. Only a `MemoryError` keeps its class.
  EXPECT_EQ(seenAs(caught), std::make_pair(std::string("BaseError"), std::string("ValueError: bad")));
  // Described on a thread that does not hold the GIL, which the description takes.
  std::string onAnotherThread;
  {
    // Without the release this thread would hold the GIL while it waits in `join`, and the new
    // thread would wait for that GIL to describe the error: a deadlock. The inner scope takes the
    // GIL back before the test goes on.
    const py::gil_scoped_release released;
    std::thread([&caught, &onAnotherThread] { onAnotherThread = extractMessage(caught); }).join();
  }
  EXPECT_EQ(onAnotherThread, "ValueError: bad");
}

// A schema like the common error schema, and a struct that lacks its fields.
capnp::ParsedSchema parseErrorSchema(capnp::SchemaParser& parser,
                                     kj::Own<const kj::ReadableDirectory>& dirOut) {
  auto dir = kj::newInMemoryDirectory(kj::nullClock());
  // The file ID in the first line is required by the schema parser. The ordinals of `Kind` matter,
  // since `rethrowError` reads them as `PythonCapnpErrc` numbers: `timeout @9` becomes code 9.
  // `NoKind` lacks the field `kind`, and `WrongType` has it as a plain integer instead of an enum.
  dir->openFile(kj::Path("error.capnp"), kj::WriteMode::CREATE)->writeAll(R"(@0xd5f7a1b2c3d4e5f7;
enum Kind { ok @0; cancelled @1; unknown @2; notFound @3; overwhelmed @4; badRequest @5;
            unimplemented @6; internal @7; unavailable @8; timeout @9; }
struct Error { code @0 :UInt32; message @1 :Text; category @2 :Text; kind @3 :Kind = unknown; source @4 :Text; }
struct NoKind { message @0 :Text; }
struct WrongType { kind @0 :UInt16; message @1 :Text; }
)");
  // Taken before the move, which empties `dir`; the directory object itself stays where it is, so
  // the reference remains valid while the caller holds `dirOut`.
  auto& ref = *dir;
  dirOut = kj::mv(dir);
  return parser.parseFromDirectory(ref, kj::Path("error.capnp"), nullptr);
}

// Does not use the fixture, so `rethrowError` has to work without the interpreter that the fixture
// starts.
TEST(RethrowError, RaisesTheErrorsKindAndMessage) {
  capnp::SchemaParser parser;
  kj::Own<const kj::ReadableDirectory> dir;
  const auto file = parseErrorSchema(parser, dir);
  struct Case {
    const char* kind;
    int expectedCode;
  };
  // Even the kind `ok` must throw: its exception carries code 0, which tests false as an error
  // code, so a catcher cannot rely on the code being set.
  for (const auto& c : {Case{"timeout", 9}, Case{"notFound", 3}, Case{"internal", 7}, Case{"ok", 0}}) {
    capnp::MallocMessageBuilder message;
    auto error = message.initRoot<capnp::DynamicStruct>(file.getNested("Error").asStruct());
    // Setting an enum field from text looks the enumerant up by name, so "timeout" is stored as
    // ordinal 9.
    error.set("kind", c.kind);
    error.set("message", "it went wrong");
    try {
      rethrowError(error.asReader());
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(static_cast<PythonCapnpErrc>(c.expectedCode))) << c.kind;
      EXPECT_STREQ(e.what(), "it went wrong");
    }
  }
}

TEST(RethrowError, KindThatTheSchemaDoesNotNameIsARuntimeError) {
  capnp::SchemaParser parser;
  kj::Own<const kj::ReadableDirectory> dir;
  const auto file = parseErrorSchema(parser, dir);
  const auto schema = file.getNested("Error").asStruct();
  // 100 and 102 are the layer's codes of the built-in ValueError and KeyError.
  for (const uint16_t raw : {10, 70, 100, 102}) {
    capnp::MallocMessageBuilder message;
    auto error = message.initRoot<capnp::DynamicStruct>(schema);
    // Built from the raw number, because setting by text accepts only names that the schema has.
    error.set("kind", capnp::DynamicEnum(schema.getFieldByName("kind").getType().asEnum(), raw));
    error.set("message", "from a newer peer");
    try {
      rethrowError(error.asReader());
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::RuntimeError)) << raw;
      EXPECT_STREQ(e.what(), "from a newer peer");
    }
  }
}

TEST(RethrowError, MalformedErrorIsARuntimeError) {
  capnp::SchemaParser parser;
  kj::Own<const kj::ReadableDirectory> dir;
  const auto file = parseErrorSchema(parser, dir);
  for (const char* name : {"NoKind", "WrongType"}) {
    capnp::MallocMessageBuilder message;
    // No field is set: the struct's type alone makes it unreadable as an error, not its contents.
    auto error = message.initRoot<capnp::DynamicStruct>(file.getNested(name).asStruct());
    try {
      rethrowError(error.asReader());
      ADD_FAILURE() << "nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::RuntimeError)) << name;
      // Only the prefix is compared, which leaves the reason inside the brackets free to change.
      EXPECT_TRUE(std::string(e.what()).starts_with("Unable to parse server error (")) << e.what();
    }
  }
}

TEST(PythonCapnpErrorCategory, TextsAndKinds) {
  struct Case {
    int value;
    const char* message;
    ErrorKind kind;
  };
  // Kind and Python class are separate mappings. Code 101 has the kind `notFound` yet becomes
  // `DisconnectError` in Python, and 103 has the kind `overwhelmed` yet becomes `MemoryError`;
  // choosing the class of a layer code by its kind would break both. Numbers outside the table, 55
  // and -1, read as "Unknown".
  const Case cases[] = {
      {0, "Ok", ErrorKind::ok},
      {1, "Cancelled", ErrorKind::cancelled},
      {2, "RuntimeError", ErrorKind::internal},
      {3, "Not Found", ErrorKind::notFound},
      {5, "Bad Request", ErrorKind::badRequest},
      {7, "Internal", ErrorKind::internal},
      {9, "Timeout", ErrorKind::timeout},
      {100, "ValueError", ErrorKind::internal},
      {101, "DisconnectError", ErrorKind::notFound},
      {102, "KeyError", ErrorKind::notFound},
      {103, "MemoryError", ErrorKind::overwhelmed},
      {104, "Unknown", ErrorKind::unknown},
      {55, "Unknown", ErrorKind::unknown},
      {-1, "Unknown", ErrorKind::unknown},
  };
  for (const auto& c : cases) {
    const auto code = make_error_code(static_cast<PythonCapnpErrc>(c.value));
    EXPECT_STREQ(code.category().name(), "qn:pycapnp");
    EXPECT_EQ(code.message(), c.message) << c.value;
    EXPECT_EQ(getKind(code), c.kind) << c.value;
    EXPECT_EQ(static_cast<bool>(code), c.value != 0) << c.value;
  }
}

TEST(PythonCapnpErrorCategory, KjTypesGiveLayerCodes) {
  using Type = kj::Exception::Type;
  struct Case {
    Type type;
    PythonCapnpErrc code;
  };
  // The exceptions have no description, so the type alone decides. The value 17 stands for a type
  // that KJ does not define and must give `Internal`.
  for (const auto& c :
       {Case{Type::FAILED, PythonCapnpErrc::BadRequest}, Case{Type::OVERLOADED, PythonCapnpErrc::Overwhelmed},
        Case{Type::DISCONNECTED, PythonCapnpErrc::DisconnectError},
        Case{Type::UNIMPLEMENTED, PythonCapnpErrc::Unimplemented},
        Case{static_cast<Type>(17), PythonCapnpErrc::Internal}}) {
    EXPECT_EQ(getPythonCapnpErrc(kj::Exception(c.type, __FILE__, __LINE__)), c.code);
  }
}

TEST(PythonCapnpErrorCategory, KjReportOfThisProcessLackingMemoryIsMemoryErrorNamingWhatWasRefused) {
  using Type = kj::Exception::Type;
  // The wording differs between platforms, so it is taken from the C library. It is copied into a
  // string because a later `strerror` call, as for `EMFILE` below, may overwrite the buffer.
  const std::string noMemory = std::strerror(ENOMEM);
  // KJ itself derives the exception's type from the error number, and both `ENOMEM` and `EMFILE`
  // give `OVERLOADED`. The type therefore cannot tell the two apart; the description has to.
  const auto syscall = [](int error) {
    return KJ_ASSERT_NONNULL(kj::runCatchingExceptions([error] { KJ_FAIL_SYSCALL("mmap(...)", error); }));
  };
  const auto made = [](Type type, const std::string& description) {
    return kj::Exception(type, __FILE__, __LINE__, kj::heapString(description));
  };
  struct Case {
    const char* what;
    kj::Exception exception;
    PythonCapnpErrc code;
    std::string text;
  };
  const std::string segment = "calloc(size, sizeof(word)): " + noMemory + "; size = 8";
  // A report counts as this process's lack only if the type is `OVERLOADED` and the system's text
  // stands where KJ puts a call's error. The prefix "remote exception: " makes it the peer's lack,
  // hence `Overwhelmed`, with one exception: an answer that could not be allocated here, which
  // becomes `MemoryError` and loses the prefix. The similar text about "this call's message" keeps
  // both prefix and code.
  const Case cases[] = {
      {"a segment", segmentRefused(), PythonCapnpErrc::MemoryError,
       "Out of memory: a message segment of 268435457 words (2147483656 bytes) could not be allocated."},
      {"another call", syscall(ENOMEM), PythonCapnpErrc::MemoryError,
       "Out of memory: mmap(...): " + noMemory + "."},
      {"another error of a call", syscall(EMFILE), PythonCapnpErrc::Overwhelmed,
       "mmap(...): " + std::string(std::strerror(EMFILE))},
      {"a peer's lack of memory", made(Type::OVERLOADED, "remote exception: " + segment),
       PythonCapnpErrc::Overwhelmed, "remote exception: " + segment},
      {"the text in a failure of another type", made(Type::FAILED, segment), PythonCapnpErrc::BadRequest,
       segment},
      {"an answer this process could not allocate",
       made(Type::OVERLOADED,
            "remote exception: Out of memory: an answer of 8388704 bytes could not be allocated."),
       PythonCapnpErrc::MemoryError, "Out of memory: an answer of 8388704 bytes could not be allocated."},
      {"a call that the peer could not allocate",
       made(Type::OVERLOADED,
            "remote exception: Out of memory: this call's message of 1048640 bytes could not be allocated."),
       PythonCapnpErrc::Overwhelmed,
       "remote exception: Out of memory: this call's message of 1048640 bytes could not be allocated."},
      {"the text not where a call's error stands",
       made(Type::OVERLOADED, "queue full. " + noMemory + " later"), PythonCapnpErrc::Overwhelmed,
       "queue full. " + noMemory + " later"},
  };
  for (const auto& c : cases) {
    // `isOutOfMemory` and `getPythonCapnpErrc` must agree on each row; otherwise an error could
    // get the text of one case and the class of another.
    EXPECT_EQ(isOutOfMemory(c.exception), c.code == PythonCapnpErrc::MemoryError) << c.what;
    EXPECT_EQ(getPythonCapnpErrc(c.exception), c.code) << c.what;
    EXPECT_EQ(describeForPython(c.exception), c.text) << c.what;
  }
}

TEST(PythonCapnpErrorCategory, APeersDescriptionReachesPythonOneLineAndWhole) {
  using namespace std::string_literals;
  struct Case {
    std::string description;
    std::string text;
  };
  // The `s` suffix gives the second string its full length; built from a plain literal it would
  // end at the NUL and the test would miss the hidden tail.
  const Case cases[] = {
      {"remote exception: it broke", "remote exception: it broke"},
      {"remote exception: first\nsecond\0\x1b[2Jhidden"s,
       R"(remote exception: first\nsecond\x00\x1b[2Jhidden)"},
  };
  for (const auto& c : cases) {
    // Pointer and size are passed together so that the NUL reaches the exception's description.
    const kj::Exception failed(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                               kj::heapString(c.description.data(), c.description.size()));
    EXPECT_EQ(describeForPython(failed), c.text);
  }
}

TEST(PythonCapnpErrorCategory, TimeoutCodeBecomesTheApiTimeoutCode) {
  // 0x800D is also the API code that the class table above maps to `TimeoutError`, so a timeout
  // keeps its meaning when it leaves as an API code and comes back.
  EXPECT_EQ(special::toApiCode(Exception(PythonCapnpErrc::Timeout, "late")),
            static_cast<QNResult_enum>(0x800D));
}

}  // namespace
}  // namespace vornak::python

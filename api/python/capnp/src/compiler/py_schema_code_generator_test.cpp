/*
 * Runs the module writer on real files below a test folder and checks both the text it writes and
 * what it leaves on disk. The fixture compiles a small schema, the writer turns it into a module,
 * and the tests read that back, decode the embedded schema or list the folder. The failure tests
 * also check that an old module survives, that no temporary stays behind, or that no output folder
 * appears. One test changes a process-wide limit and signal handler, and must put both back before
 * it ends.
 */
#include "api/python/capnp/src/compiler/py_schema_code_generator.h"

#include "api/python/capnp/src/compiler/schema_files_test_support.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/serialize-packed.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/encoding.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vornak::python::detail {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::SchemaFiles;

// A file that cannot be opened gives an empty string, so a missing module shows up as a failed
// content check.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The files of a folder, temporaries included.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Calls `action` and returns the exception it throws, failing the test if it throws none.
template <typename Action>
Exception thrownBy(Action&& action) {
  // Only `Exception` is caught; any other type passes through and fails the test as an uncaught
  // exception.
  try {
    action();
  } catch (const Exception& e) {
    return e;
  }
  // A non-fatal failure is used because the fatal macros cannot return from a function that has a
  // result. The caller's own checks then run on a default exception.
  ADD_FAILURE() << "no exception";
  return Exception();
}

TEST(PythonModuleFileNameTest, finalCapnpEndingBecomesSchemaPy) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x.capnp", "x_schema.py"},
      {"a/b.capnp", "a/b_schema.py"},
      {"x.capnp.capnp", "x.capnp_schema.py"},
      {"/abs/x.capnp", "/abs/x_schema.py"},
  };
  for (const auto& [source, module] : cases) {
    EXPECT_EQ(pythonModuleFileName(source), module);
  }
}

TEST(PythonModuleFileNameTest, sourceWithoutCapnpEndingIsRefusedRatherThanOverwritten) {
  // The names cover an unrelated ending, the suffix in the middle, the suffix without its dot, and
  // a name shorter than the suffix.
  for (const auto* source : {"x.schema", "x.capnp.bak", "capnp", ""}) {
    SCOPED_TRACE(source);
    const auto error = thrownBy([source] { pythonModuleFileName(source); });
    EXPECT_EQ(error.code(), make_error_code(PythonCapnpErrc::BadRequest));
    EXPECT_THAT(error.what(), HasSubstr("does not end in \".capnp\""));
  }
}

class SchemaModuleWriterTest : public testing::Test {
 protected:
  capnp::schema::CodeGeneratorRequest::Reader compileSample() {
    // The file id is fixed because Cap'n Proto derives the ids of the declarations from it.
    // Compiling the sample twice thus gives the same nodes, which the tests that compare two runs
    // need.
    files.write("sub/x.capnp",
                "@0xd5d2c0d7d5a2d9e1;\n"
                "# Enough nodes that the schema text spans several lines.\n"
                "struct Point { x @0 :Float64; y @1 :Float64; label @2 :Text; }\n"
                "enum Shape { circle @0; square @1; }\n"
                "interface Canvas { draw @0 (at :Point, shape :Shape) -> (id :UInt32); }\n");
    return files.compile("sub/x.capnp");
  }

  // The fixture does not create this folder, so a test can take its absence as proof that nothing
  // was written.
  fs::path output() const { return files.root() / "out"; }

  SchemaFiles files;
};

TEST_F(SchemaModuleWriterTest, moduleIsWrittenBelowOutputFolderAtTheSourceName) {
  generateSchemaFiles(output().string(), compileSample(), files.places());

  const auto text = readFile(output() / "sub" / "x_schema.py");
  EXPECT_THAT(text, testing::StartsWith("# ruff: noqa: E501, N815, D101, D102, N802\n"
                                        "\"\"\"Python schema for sub/x.capnp.\n"));
  EXPECT_THAT(text, HasSubstr("The schema has been compiled from the file sub/x.capnp.\n"));
  // The id is derived by the compiler, so only its form is checked.
  EXPECT_THAT(text, testing::ContainsRegex("#   - sub/x.capnp:Point @0x[0-9a-f]+\n"));
  EXPECT_THAT(text, HasSubstr("_GENERATED_WITH = Version(\"4.3.0\")\n"));
  EXPECT_THAT(text, HasSubstr("\nclass CanvasServer(CapnpServer):\n"));
  // An exact list also proves that the temporary file is gone after the rename.
  EXPECT_EQ(filesIn(output() / "sub"), std::vector<std::string>{"x_schema.py"});

  // The schema text: lines of 88 characters joined by Python's line continuation.
  const auto start = text.find("_CAPNP_BINARY_SCHEMA = b\"") + std::string_view("_CAPNP_BINARY_SCHEMA = b\"").size();
  // Base64 has no double quote, so the first one after the start closes the literal.
  const auto end = text.find('"', start);
  std::istringstream literal(text.substr(start, end - start));
  std::string line;
  std::string joined;
  std::vector<std::size_t> lengths;
  // Undoes the line continuation as Python would: `getline` drops the line feed and the body drops
  // the backslash, leaving the bare base64.
  while (std::getline(literal, line)) {
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
    }
    lengths.push_back(line.size());
    joined += line;
  }
  // With a single line the loop below would check nothing.
  ASSERT_GE(lengths.size(), 2u);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_EQ(lengths[i], 88u);
  }
  EXPECT_LE(lengths.back(), 88u);
  EXPECT_EQ(joined, encodeSchemaText(compileSample().getNodes()));
}

TEST_F(SchemaModuleWriterTest, schemaTextHoldsTheSchemaNodesWithoutSourcePositions) {
  const auto nodes = compileSample().getNodes();
  const auto text = encodeSchemaText(nodes);

  const auto bytes = kj::decodeBase64(kj::ArrayPtr<const char>(text.data(), text.size()));
  ASSERT_FALSE(bytes.hadErrors);
  kj::ArrayInputStream input(bytes);
  capnp::PackedMessageReader message(input);
  const auto root = message.getRoot<vornak_capnp::CapSchema>();
  EXPECT_EQ(root.getTypeId(), 0u);

  std::vector<capnp::schema::Node::Reader> expected;
  // Guards against an empty proof: had the compiler left all positions at 0, the checks for 0
  // below would pass even if nothing was cleared.
  bool positionsWereSet = false;
  for (const auto node : nodes) {
    if (!node.isFile()) {
      expected.push_back(node);
      positionsWereSet = positionsWereSet || node.getEndByte() != 0;
    }
  }
  EXPECT_TRUE(positionsWereSet);
  const auto schema = root.getTheSchema();
  // Must be fatal, since the loop uses the same index for both lists.
  ASSERT_EQ(schema.size(), expected.size());
  for (unsigned i = 0; i < schema.size(); ++i) {
    EXPECT_EQ(schema[i].getId(), expected[i].getId());
    EXPECT_EQ(schema[i].getDisplayName(), expected[i].getDisplayName());
    EXPECT_EQ(schema[i].getStartByte(), 0u);
    EXPECT_EQ(schema[i].getEndByte(), 0u);
  }
}

TEST_F(SchemaModuleWriterTest, existingModuleIsReplacedWholeAndKeepsItsPermissions) {
  const auto target = output() / "sub" / "x_schema.py";
  fs::create_directories(target.parent_path());
  // The old content is much longer than the new module, so overwriting it without truncation would
  // leave a tail of "#" behind.
  std::ofstream(target) << std::string(100000, '#');
  // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a lost
  // mode would show. The owner's write bit is needed, or the writer would refuse the target.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  generateSchemaFiles(output().string(), compileSample(), files.places());

  // Writing to an empty place gives the expected text, as the module does not depend on its output
  // folder.
  generateSchemaFiles((files.root() / "fresh").string(), compileSample(), files.places());
  EXPECT_EQ(readFile(target), readFile(files.root() / "fresh" / "sub" / "x_schema.py"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(filesIn(target.parent_path()), std::vector<std::string>{"x_schema.py"});
}

TEST_F(SchemaModuleWriterTest, outputPathThatIsAFolderFailsAndLeavesTheCreatedFolders) {
  // A folder takes the module's own name. The writer finds it before opening a temporary, so the
  // listing below holds this folder alone.
  fs::create_directories(output() / "sub" / "x_schema.py");

  const auto error = thrownBy([this] { generateSchemaFiles(output().string(), compileSample(), files.places()); });
  EXPECT_EQ(error.code(), make_error_code(PythonCapnpErrc::NotFound));
  EXPECT_EQ(std::string(error.what()), "Failed to open output file: " + (output() / "sub" / "x_schema.py").string());
  EXPECT_EQ(filesIn(output() / "sub"), std::vector<std::string>{"x_schema.py"});
}

TEST_F(SchemaModuleWriterTest, failedWriteRaisesAndLeavesTheOldModuleUntouched) {
  const auto target = output() / "sub" / "x_schema.py";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  // Compiled before the limit is set, so that only the module writer runs under it.
  const auto request = compileSample();

  // A file size limit makes the write fail part way, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process. When it is ignored, the write returns an error that
  // the writer can report.
  const auto savedHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The template alone is longer than 1000 bytes, so the limit is always hit. The first write can
  // take 1000 bytes and the next one fails, which covers a short write and an error in one run.
  // Only the soft limit is lowered, so it can be raised again.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = thrownBy([this, request] { generateSchemaFiles(output().string(), request, files.places()); });
  // Restored before any check, so that neither the reading below nor later tests run under the
  // limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);

  EXPECT_EQ(error.code(), make_error_code(PythonCapnpErrc::RuntimeError));
  // Only the start is compared, because the text in parentheses comes from the system.
  EXPECT_THAT(error.what(), testing::StartsWith("Failed to write output file: " + target.string() + " ("));
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(filesIn(target.parent_path()), std::vector<std::string>{"x_schema.py"});
}

TEST_F(SchemaModuleWriterTest, requestWithOtherThanOneFileIsRefusedAndWritesNothing) {
  for (const unsigned count : {0u, 2u}) {
    SCOPED_TRACE(count);
    capnp::MallocMessageBuilder message;
    auto request = message.initRoot<capnp::schema::CodeGeneratorRequest>();
    // With a count of 0 the list is empty and the body never runs.
    for (auto file : request.initRequestedFiles(count)) {
      file.setFilename("x.capnp");
    }
    // Empty places are enough, since the request is refused before they are used.
    const auto error = thrownBy([this, &request] { generateSchemaFiles(output().string(), request.asReader(), SourcePlaces()); });
    EXPECT_EQ(error.code(), make_error_code(PythonCapnpErrc::Unimplemented));
    EXPECT_EQ(std::string(error.what()), fmt::format("At the moment, only one file at the time can be converted. "
                                                     "{} were provided.",
                                                     count));
  }
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(SchemaModuleWriterTest, methodNameClashWritesNothing) {
  // The generated client class has a `close` of its own, so this method name is refused while the
  // stubs are made, before the output folder would be created.
  files.write("mail.capnp", "@0xd5d2c0d7d5a2d9e1;\ninterface Mailbox { close @0 (); }\n");
  const auto request = files.compile("mail.capnp");
  const auto error = thrownBy([this, request] { generateSchemaFiles(output().string(), request, files.places()); });
  EXPECT_THAT(error.what(), HasSubstr("clashes with a method from the DynamicClient class"));
  EXPECT_FALSE(fs::exists(output()));
}

}  // namespace
}  // namespace vornak::python::detail

/*
 * Checks that a view hands on the pointer and length it was given, and that only the explicit
 * conversions to owning containers copy. Identity is shown by comparing addresses, copying by
 * addresses that differ. The views own nothing, so each test keeps the source text alive for as
 * long as its view is used.
 */
#include "core/string_view_conv.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vornak {
namespace {

using NullTerminated = StringViewConv<StringTermination::nullTerminated>;
using NotNullTerminated = StringViewConv<StringTermination::notNullTerminated>;

// Stand-ins for the signatures that callers pass views to.
std::size_t takesStringPtr(kj::StringPtr text) {
  return text.size();
}
std::size_t takesTextReader(capnp::Text::Reader text) {
  return text.size();
}
std::size_t takesDataReader(capnp::Data::Reader bytes) {
  return bytes.size();
}
std::size_t takesStringView(std::string_view text) {
  return text.size();
}

TEST(StringViewConvTest, IsTwoWordsAndPassesTextOnWithoutCopying) {
  // Holds only while the view classes add no data members or virtual functions to the base.
  static_assert(sizeof(NullTerminated) == sizeof(const char*) + sizeof(std::size_t));
  const std::string text = "hello";
  const NullTerminated view(text);
  EXPECT_EQ(static_cast<kj::StringPtr>(view).begin(), text.data());
  EXPECT_EQ(static_cast<const char*>(view), text.data());
  EXPECT_EQ(std::string_view(view).data(), text.data());
  EXPECT_EQ(static_cast<kj::ArrayPtr<const char>>(view).begin(), text.data());
  EXPECT_EQ(static_cast<capnp::Data::Reader>(view).size(), text.size());
  // These calls rely on implicit conversion, so one that became explicit or ambiguous would stop
  // the test from compiling.
  EXPECT_EQ(takesStringPtr(view), 5u);
  EXPECT_EQ(takesTextReader(view), 5u);
  EXPECT_EQ(takesDataReader(view), 5u);
  EXPECT_EQ(takesStringView(view), 5u);
}

TEST(StringViewConvTest, StringPtrRoundTripKeepsPointerAndSize) {
  const kj::StringPtr original = "abc";
  // The temporary view dies with this statement, but `back` stays valid because it points at the
  // literal.
  const kj::StringPtr back = NullTerminated(original);
  EXPECT_EQ(back.begin(), original.begin());
  EXPECT_EQ(back.size(), original.size());
}

TEST(StringViewConvTest, EmptyKjStringGivesStaticEmptyText) {
  const kj::String empty;
  const NullTerminated view(empty);
  const kj::StringPtr asPtr = view;
  EXPECT_EQ(asPtr.size(), 0u);
  EXPECT_EQ(asPtr.cStr()[0], '\0');
  // ASSERT, because the next line dereferences the pointer and a null would crash the test
  // program.
  ASSERT_NE(static_cast<const char*>(view), nullptr);
  EXPECT_EQ(*static_cast<const char*>(view), '\0');
}

TEST(StringViewConvTest, OwningConversionsCopyExactlyTheViewedCharacters) {
  // The explicit length keeps the inner NUL; without it the string would end after "a".
  const std::string text("a\0b", 3);
  // A std::string converts equally well to std::string_view and std::span<const char>, so the call
  // has to name one.
  const NotNullTerminated view{std::string_view(text)};
  const auto asStd = static_cast<std::string>(view);
  EXPECT_EQ(asStd, text);
  EXPECT_NE(asStd.data(), text.data());
  const auto asKj = static_cast<kj::String>(view);
  EXPECT_EQ(asKj.size(), 3u);
  // Index 3 is one past the viewed characters, where the KJ string adds its own NUL; the byte
  // array below gets none.
  EXPECT_EQ(asKj.cStr()[3], '\0');
  const auto bytes = static_cast<kj::Array<const unsigned char>>(view);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[2], 'b');
}

TEST(StringViewConvTest, ByteArraysAreViewedAsCharacters) {
  auto owned = kj::heapArray<unsigned char>({'x', 'y'});
  const NotNullTerminated view(owned);
  EXPECT_EQ(std::string_view(view), "xy");
  // Compared as void pointers, since the element types differ and printing a `const char*` on
  // failure would read on past this array, which has no NUL.
  EXPECT_EQ(static_cast<const void*>(std::string_view(view).data()), static_cast<const void*>(owned.begin()));
  const std::string text = "zz";
  // A std::string is used here because it does keep a NUL after its characters, which this
  // conversion takes on trust.
  EXPECT_EQ(std::string_view(NotNullTerminated(std::string_view(text)).assertNullTerminated()).data(),
            text.data());
}

TEST(StringViewConvTest, FormatsAsStringWithFormatSpecs) {
  const std::string text = "abc";
  EXPECT_EQ(fmt::format("{}", NullTerminated(text)), "abc");
  EXPECT_EQ(fmt::format("[{:>5}]", NullTerminated(text)), "[  abc]");
  // The inner braces take the precision from the next argument, 2, which cuts "abc" to "ab".
  EXPECT_EQ(fmt::format("[{:.{}}]", NullTerminated(text), 2), "[ab]");
}

}  // namespace
}  // namespace vornak

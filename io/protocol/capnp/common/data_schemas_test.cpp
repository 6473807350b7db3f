// The data schemas are a wire format shared with other peers: ids, ordinals, types, defaults and the
// compiled layouts must come out exactly as agreed, so they are checked here through the schema
// nodes embedded in the generated code.

#include "io/protocol/capnp/common/schema_test_support.h"
#include "vornak/io/protocol/capnp/common/complex.capnp.h"
#include "vornak/io/protocol/capnp/common/error.capnp.h"
#include "vornak/io/protocol/capnp/common/hello_msg.capnp.h"
#include "vornak/io/protocol/capnp/common/kwargs.capnp.h"
#include "vornak/io/protocol/capnp/common/qor_vectors.capnp.h"
#include "vornak/io/protocol/capnp/common/result.capnp.h"
#include "vornak/io/protocol/capnp/common/value.capnp.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornak {
namespace {

using schema_test::dataBitOffset;
using schema_test::enumerantsText;
using schema_test::fieldsText;
using schema_test::nestedNodeId;
using schema_test::pointerIndex;

// Display names start with the path given to the schema compiler, then a colon and the type's
// name, as in `vornak/io/protocol/capnp/common/error.capnp:Error`. Moving the schema files or
// compiling them under another root changes the names and fails the tables below, even with the
// wire layout untouched.
constexpr const char* kCommon = "vornak/io/protocol/capnp/common/";

// One row of the struct table, holding what the compiled schema node must say. A nested struct has
// its parent's id in `fileId`: the row for `Kwargs.Entry` repeats the id of `Kwargs`.
struct StructCase {
  capnp::StructSchema schema;
  uint64_t id;
  uint64_t fileId;  // the scope of a top-level struct is its file
  std::string displayName;
  // Sizes of the two sections in 64-bit words and in pointers. `Error` has a 32-bit code and a
  // 16-bit enum, which fit one data word, and three Text fields, hence 1 and 3.
  uint16_t dataWords;
  uint16_t pointers;
  // The fields as `fieldsText` prints them: name, ordinal, type, then `=` and the default where
  // one is declared. Groups and unions appear with their members in braces.
  std::string fields;
};

// Reads the schema node of each type and compares it with its row. Checks are EXPECT, so one run
// lists every difference in a row and goes on to the next. A new field needs its text here, and
// new section sizes if it no longer fits a gap in the old ones.
TEST(DataSchemas, structsHaveTheAgreedIdsFieldsAndLayouts) {
  using namespace vornak_capnp;
  // A `std::string`, since `+` cannot join two C strings in the rows.
  std::string common = kCommon;
  const std::vector<StructCase> cases = {
      {capnp::Schema::from<Complex>(), 0xaaf1afaf97b4b157, 0xd1631416fe8e50e9,
       common + "complex.capnp:Complex", 2, 0, "real@0:Float64 imag@1:Float64"},
      {capnp::Schema::from<Error>(), 0xc4e34e4c517d11d9, 0xb97062d62cb99beb, common + "error.capnp:Error", 1,
       3, "code@0:UInt32 message@1:Text category@2:Text kind@3:ErrorKind=unknown source@4:Text"},
      {capnp::Schema::from<HelloMsg>(), 0xd62994dbff882318, 0xef99a05432b7c2c9,
       common + "hello_msg.capnp:HelloMsg", 1, 2,
       "kind@0:HelloMsg.Kind protocol@1:HelloMsg.Protocol=capnp schema@2:Text kxVer@3:Text"},
      {capnp::Schema::from<Kwargs>(), 0x8f25ce07a664cee0, 0xcc4004aa2313ccc4, common + "kwargs.capnp:Kwargs",
       0, 1, "entries@0:List(Kwargs.Entry)"},
      {capnp::Schema::from<Kwargs::Entry>(), 0xa2644e6fd3dc2553, 0x8f25ce07a664cee0,
       common + "kwargs.capnp:Kwargs.Entry", 0, 2, "key@0:Text value@1:Value=(none = ())"},
      {capnp::Schema::from<Result<>>(), 0xbab0f33e1934323d, 0xf7e8e31fdca4abd5,
       common + "result.capnp:Result", 1, 1, "union{ok@0:Type err@1:Error}"},
      {capnp::Schema::from<QorBoxcarVectorData>(), 0xaa617b23810823ed, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorBoxcarVectorData", 11, 2,
       "properties:group{timestamp@0:UInt64 burstLength@1:UInt32 burstOffset@2:UInt32 triggerIndex@3:UInt32 "
       "triggerTimestamp@4:UInt64 scaling@5:Float64 windowStart@6:Float64 windowDelay@7:Float64 "
       "blsWindowStart@8:Float64 blsWindowDelay@9:Float64 windowWidth@10:Float64 periodCount@11:UInt32 "
       "blsEnable@12:UInt8 refSelect@13:UInt8 sigSrc@14:UInt8 trigSrc@15:UInt8} "
       "timestamp@16:List(UInt64) value@17:List(Float64)"},
      {capnp::Schema::from<QorDemodulatorVectorData>(), 0x9b03e3e3e6006582, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorDemodulatorVectorData", 8, 2,
       "properties:group{timestamp@0:UInt64 dt@1:UInt64 burstLength@2:UInt32 burstOffset@3:UInt32 "
       "triggerIndex@4:UInt32 triggerTimestamp@5:UInt64 centerFreq@6:Float64 rfPath@7:Bool "
       "oscillatorSource@8:UInt16 harmonic@9:UInt16 triggerSource@10:UInt8 signalSource@11:UInt16 "
       "oscillatorFreq@12:Float64} x@13:List(Float64) y@14:List(Float64)"},
      {capnp::Schema::from<QorGeneratorWaveformVectorData>(), 0xedcfe06e81c4f3d0, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorGeneratorWaveformVectorData", 0, 1, "complex@0:List(Complex)"},
      {capnp::Schema::from<QorPidVectorData>(), 0xff6ee171549a2870, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorPidVectorData", 8, 2,
       "properties:group{timestamp@0:UInt64 timestampDiff@1:UInt64 burstLength@2:UInt32 burstOffset@3:UInt32 "
       "triggerIndex@4:UInt32 triggerTimestamp@5:UInt64 centerPoint@6:Float64 inputChannel@7:UInt8 "
       "input@8:UInt8 outputChannel@9:UInt8 output@10:UInt8 triggerSrc@11:UInt8 setPoint@12:Float64} "
       "value@13:List(Float64) error@14:List(Float64)"},
      {capnp::Schema::from<QorResultLoggerVectorData>(), 0xbba061f579761ddd, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorResultLoggerVectorData", 9, 1,
       "properties:group{timestamp@0:UInt64 jobId@1:UInt32 repetitionId@2:UInt32 scaling@3:Float64 "
       "centerFrequency@4:Float64 dataSource@5:UInt32 numSamples@6:UInt32 numSpectrSamples@7:UInt32 "
       "numAverages@8:UInt32 numAcquired@9:UInt32 holdoffErrorsReslog@10:UInt16 "
       "holdoffErrorsReadout@11:UInt16 "
       "holdoffErrorsSpectr@12:UInt16 firstSampleTimestamp@13:UInt64} "
       "vector:group{union{real@14:List(Float64) complex@15:List(Complex)}}"},
      {capnp::Schema::from<QorScopeVectorData>(), 0xa9b07f1f82a93bc9, 0xb49d83187f644d94,
       common + "qor_vectors.capnp:QorScopeVectorData", 9, 1,
       "properties:group{timestamp@0:UInt64 timestampDiff@1:UInt32 flags@2:UInt32 scaling@3:Float64 "
       "centerFrequency@4:Float64 triggerTimestamp@5:UInt64 inputSelect@6:UInt32 averageCount@7:UInt32 "
       "numSegments@8:UInt32 numTotalSegments@9:UInt32 firstSegmentIndex@10:UInt32 "
       "numMissedTriggers@11:UInt32} "
       "vector:group{union{real@12:List(Float64) complex@13:List(Complex)}}"},
      {capnp::Schema::from<VoidStruct>(), 0xdf7fe8e981437816, 0xfca5cbb23425bcc7,
       common + "value.capnp:VoidStruct", 0, 0, ""},
      {capnp::Schema::from<CntSample>(), 0xe9370bd8287d6065, 0xfca5cbb23425bcc7,
       common + "value.capnp:CntSample", 2, 0, "timestamp@0:UInt64 counter@1:Int32 trigger@2:UInt32"},
      {capnp::Schema::from<TriggerSample>(), 0xdeb72097c27d0d95, 0xfca5cbb23425bcc7,
       common + "value.capnp:TriggerSample", 5, 0,
       "timestamp@0:UInt64 sampleTick@1:UInt64 trigger@2:UInt32 missedTriggers@3:UInt32 awgTrigger@4:UInt32 "
       "dio@5:UInt32 sequenceIndex@6:UInt32"},
      {capnp::Schema::from<VectorData>(), 0x994c65b80df38978, 0xfca5cbb23425bcc7,
       common + "value.capnp:VectorData", 1, 1,
       "valueType@0:UInt16 vectorElementType@1:UInt8 extraHeaderInfo@2:UInt32 data@3:Data"},
      {capnp::Schema::from<LargeVectorData>(), 0xd948f7b09959b00a, 0xfca5cbb23425bcc7,
       common + "value.capnp:LargeVectorData", 1, 1,
       "valueType@0:UInt16 vectorElementType@1:UInt8 extraHeaderInfo@2:UInt32 dataSegments@3:List(Data)"},
      {capnp::Schema::from<QNDemodSample>(), 0xf9eb207516c74e77, 0xfca5cbb23425bcc7,
       common + "value.capnp:QNDemodSample", 8, 0,
       "timeStamp@0:UInt64 x@1:Float64 y@2:Float64 frequency@3:Float64 phase@4:Float64 dioBits@5:UInt32 "
       "trigger@6:UInt32 auxIn0@7:Float64 auxIn1@8:Float64"},
      {capnp::Schema::from<QNScopeWaveEx>(), 0x9767f665fee071ce, 0xfca5cbb23425bcc7,
       common + "value.capnp:QNScopeWaveEx", 8, 7,
       "timeStamp@0:UInt64 triggerTimeStamp@1:UInt64 dt@2:Float64 channelEnable@3:List(UInt8) "
       "channelInput@4:List(UInt8) triggerEnable@5:UInt8 triggerInput@6:UInt8 channelBwLimit@7:List(UInt8) "
       "channelMath@8:List(UInt8) channelScaling@9:List(Float32) sequenceNumber@10:UInt32 "
       "segmentNumber@11:UInt32 "
       "blockNumber@12:UInt32 totalSamples@13:UInt64 dataTransferMode@14:UInt8 blockMarker@15:UInt8 "
       "flags@16:UInt8 sampleFormat@17:UInt8 sampleCount@18:UInt32 channelOffset@19:List(Float64) "
       "totalSegments@20:UInt32 "
       "data:group{union{dataInt16@21:List(Int16) dataInt32@22:List(Int32) dataFloat@23:List(Float32)}}"},
      {capnp::Schema::from<AnnotatedValue>(), 0xf408ee376e837cdc, 0xfca5cbb23425bcc7,
       common + "value.capnp:AnnotatedValue", 0, 2, "metadata@0:AnnotatedValue.Metadata value@1:Value"},
      {capnp::Schema::from<AnnotatedValue::Metadata>(), 0xad53d8ca57af3018, 0xf408ee376e837cdc,
       common + "value.capnp:AnnotatedValue.Metadata", 1, 1, "timestamp@0:UInt64 path@1:Text"},
      {capnp::Schema::from<Value>(), 0xb1838b4771be75ac, 0xfca5cbb23425bcc7, common + "value.capnp:Value", 2,
       1,
       "union{int64@0:Int64 double@1:Float64 complex@2:Complex string@3:Text vectorData@4:VectorData "
       "cntSample@5:CntSample triggerSample@6:TriggerSample none@7:VoidStruct streamingError@8:Error "
       "qorDemodData@9:QorDemodulatorVectorData qorResultLoggerData@10:QorResultLoggerVectorData "
       "vectorCntSamples@11:List(CntSample) vectorTriggerSamples@12:List(TriggerSample) "
       "largeVectorData@13:LargeVectorData bool@14:Bool qorScopeData@15:QorScopeVectorData "
       "qorGeneratorWaveformData@16:QorGeneratorWaveformVectorData qorPidData@17:QorPidVectorData "
       "qorBoxcarData@18:QorBoxcarVectorData scopeWaveEx@19:QNScopeWaveEx demodSample@20:QNDemodSample "
       "vectorDemodSamples@21:List(QNDemodSample)}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayName);
    auto proto = c.schema.getProto();
    EXPECT_EQ(proto.getId(), c.id);
    // The scope id ties the type to the file or struct that declares it, so moving a type
    // elsewhere shows up even if its own id is written out and stays the same.
    EXPECT_EQ(proto.getScopeId(), c.fileId);
    EXPECT_EQ(proto.getDisplayName().cStr(), c.displayName);
    // Section sizes catch a change of layout that the field text cannot show, because that text
    // carries ordinals and types but no offsets.
    EXPECT_EQ(proto.getStruct().getDataWordCount(), c.dataWords);
    EXPECT_EQ(proto.getStruct().getPointerCount(), c.pointers);
    EXPECT_EQ(fieldsText(c.schema), c.fields);
    // Fails as soon as an annotation is put on the struct itself; annotations on its fields or its
    // file are not counted here.
    EXPECT_EQ(proto.getAnnotations().size(), 0u);
  }
}

// The field text `err@1:Error` cannot tell a type parameter from the struct of the same name,
// which `Value` prints alike for `streamingError`. This test shows that `Result` has a parameter
// called `Error`. Arguments bind by position, so the order counts too.
TEST(DataSchemas, resultIsGenericOverTypeAndError) {
  auto proto = capnp::Schema::from<vornak_capnp::Result<>>().getProto();
  ASSERT_TRUE(proto.getIsGeneric());
  // ASSERT rather than EXPECT, as the two lines below index into the list.
  ASSERT_EQ(proto.getParameters().size(), 2u);
  EXPECT_EQ(proto.getParameters()[0].getName(), "Type");
  EXPECT_EQ(proto.getParameters()[1].getName(), "Error");
}

// A group is a schema node of its own but has no storage of its own: its fields lie in the
// parent's sections, so `discriminantByte` counts from the start of the parent's data section.
struct GroupCase {
  capnp::StructSchema parent;
  const char* group;
  uint64_t id;
  int discriminantByte;  // -1: not a union
};

// A group's id is not written in the schema but derived by the compiler from the parent's id and
// the group's place among its groups, so adding or reordering groups can change ids. The
// discriminant goes where there is room: in `QorScopeVectorData` the properties fill exactly 64
// bytes, so it sits at byte 64, while in `QorResultLoggerVectorData` it takes the gap at byte 58,
// before the 8-byte-aligned `firstSampleTimestamp`.
TEST(DataSchemas, groupsHaveTheDerivedIdsAndUnionDiscriminantPlaces) {
  using namespace vornak_capnp;
  const std::vector<GroupCase> cases = {
      {capnp::Schema::from<QorBoxcarVectorData>(), "properties", 0x82d28e65e85c793a, -1},
      {capnp::Schema::from<QorDemodulatorVectorData>(), "properties", 0xd475786ca25c300d, -1},
      {capnp::Schema::from<QorPidVectorData>(), "properties", 0x9be09d0677995544, -1},
      {capnp::Schema::from<QorResultLoggerVectorData>(), "properties", 0xddb7b421ea0eec5e, -1},
      {capnp::Schema::from<QorResultLoggerVectorData>(), "vector", 0x980b68b5449bdf12, 58},
      {capnp::Schema::from<QorScopeVectorData>(), "properties", 0xd707b876f9608924, -1},
      {capnp::Schema::from<QorScopeVectorData>(), "vector", 0xd10aab878c8e14bc, 64},
      {capnp::Schema::from<QNScopeWaveEx>(), "data", 0xfeb5e2c77392eb9f, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kj::str(c.parent.getProto().getDisplayName(), ".", c.group).cStr());
    // `getFieldByName` throws if the parent has no such field, which ends the whole test, not just
    // this row.
    auto group = c.parent.getFieldByName(c.group).getType().asStruct().getProto();
    EXPECT_EQ(group.getId(), c.id);
    EXPECT_TRUE(group.getStruct().getIsGroup());
    if (c.discriminantByte < 0) {
      // Without a union the count is zero and the offset has no meaning, so only the count is
      // checked.
      EXPECT_EQ(group.getStruct().getDiscriminantCount(), 0u);
    } else {
      EXPECT_GT(group.getStruct().getDiscriminantCount(), 0u);
      // The schema counts this offset in 16-bit units, the size of a discriminant: offset 29 is
      // byte 58.
      EXPECT_EQ(group.getStruct().getDiscriminantOffset() * 2u, static_cast<uint32_t>(c.discriminantByte));
    }
  }
}

// Checks that union members overlay one another, in the data section and in the pointer section,
// so that adding a member does not enlarge the struct.
TEST(DataSchemas, unionsShareTheirSlots) {
  using namespace vornak_capnp;
  auto value = capnp::Schema::from<Value>();
  // `int64@0` fills the first data word, so the discriminant opens the second one: offset 4 in
  // 16-bit units, byte 8.
  EXPECT_EQ(value.getProto().getStruct().getDiscriminantOffset() * 2u, 8u);
  for (auto field : value.getUnionFields()) {
    SCOPED_TRACE(field.getProto().getName().cStr());
    // True because all fields of `Value` are members of its union, numbered from 0: `bool@14` has
    // discriminant 14. A field outside the union would use up an ordinal and break the match for
    // members added after it.
    EXPECT_EQ(field.getProto().getDiscriminantValue(), field.getProto().getOrdinal().getExplicit());
    // The pointer types that `Value` uses now; the other members, `int64`, `double` and `bool`,
    // lie in the data section. Data is stored behind a pointer as well, so a member of that type
    // would have to join this condition.
    if (field.getType().isStruct() || field.getType().isList() || field.getType().isText()) {
      EXPECT_EQ(pointerIndex(value, field.getProto().getName()), 0u);
    } else {
      EXPECT_EQ(dataBitOffset(value, field.getProto().getName()), 0u);
    }
  }

  auto result = capnp::Schema::from<Result<>>();
  // Both members are pointers, so nothing comes before the discriminant and it takes the first 16
  // bits of the only data word.
  EXPECT_EQ(result.getProto().getStruct().getDiscriminantOffset(), 0u);
  EXPECT_EQ(pointerIndex(result, "ok"), 0u);
  EXPECT_EQ(pointerIndex(result, "err"), 0u);

  auto scopeData = capnp::Schema::from<QNScopeWaveEx>().getFieldByName("data").getType().asStruct();
  for (auto member : {"dataInt16", "dataInt32", "dataFloat"}) {
    // The six lists outside the union take pointers 0 to 5, so its members share index 6, the last
    // of the seven in the struct table.
    EXPECT_EQ(pointerIndex(scopeData, member), 6u) << member;
  }
}

// An enum value travels as a bare number, so the enumerant names are compared too: two that
// changed places would leave id and display name as they were.
struct EnumCase {
  capnp::EnumSchema schema;
  uint64_t id;
  std::string displayName;
  std::string enumerants;
};

TEST(DataSchemas, enumsHaveTheAgreedIdsAndEnumerants) {
  using namespace vornak_capnp;
  std::string common = kCommon;
  const std::vector<EnumCase> cases = {
      {capnp::Schema::from<ErrorKind>(), 0xb7e671e24a9802bd, common + "error.capnp:ErrorKind",
       "ok cancelled unknown notFound overwhelmed badRequest unimplemented internal unavailable timeout"},
      {capnp::Schema::from<HelloMsg::Kind>(), 0x8dc0ce66c2de04e2, common + "hello_msg.capnp:HelloMsg.Kind",
       "unknown orchestrator ubk client"},
      {capnp::Schema::from<HelloMsg::Protocol>(), 0xe737d5f7b51820cf,
       common + "hello_msg.capnp:HelloMsg.Protocol", "unknown capnp http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayName);
    EXPECT_EQ(c.schema.getProto().getId(), c.id);
    EXPECT_EQ(c.schema.getProto().getDisplayName().cStr(), c.displayName);
    EXPECT_EQ(enumerantsText(c.schema), c.enumerants);
  }
}

TEST(DataSchemas, helloBlockLengthIsAConstantOfHelloMsg) {
  EXPECT_EQ(vornak_capnp::HelloMsg::FIXED_LENGTH, 256);
  // A constant is a schema node nested in `HelloMsg`, so it has an id of its own, looked up by its
  // schema name `fixedLength`; the C++ constant is spelled in capitals.
  EXPECT_EQ(nestedNodeId(capnp::Schema::from<vornak_capnp::HelloMsg>(), "fixedLength"), 0x9e6be575b808b8a5u);
}

// ---------------------------------------------------------------------------------------------
// Defaults as a reader sees them

TEST(DataSchemas, kwargsEntryWithoutValueReadsAsNone) {
  capnp::MallocMessageBuilder message;
  auto entry = message.initRoot<vornak_capnp::Kwargs::Entry>();
  entry.setKey("x");
  // Makes sure the pointer is null, so that the next line really reads the schema's default.
  ASSERT_FALSE(entry.hasValue());
  // Read through a reader, because a builder's getter would copy the default into the message.
  // Without the declared default an absent value would read as all zeros, which is discriminant 0,
  // `int64`.
  EXPECT_EQ(entry.asReader().getValue().which(), vornak_capnp::Value::NONE);
}

TEST(DataSchemas, errorWithoutKindReadsAsUnknown) {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<vornak_capnp::Error>();
  // Numbers and enums are stored XORed with their default. `unknown` is number 2, so the zeroed
  // field reads as 0 XOR 2 = 2; without the default it would read as `ok`.
  EXPECT_EQ(error.asReader().getKind(), vornak_capnp::ErrorKind::UNKNOWN);
  EXPECT_EQ(error.asReader().getCode(), 0u);
}

TEST(DataSchemas, helloMsgWithoutProtocolReadsAsCapnpAndWithoutSchemaAsAbsent) {
  capnp::MallocMessageBuilder message;
  auto hello = message.initRoot<vornak_capnp::HelloMsg>();
  auto reader = hello.asReader();
  EXPECT_EQ(reader.getKind(), vornak_capnp::HelloMsg::Kind::UNKNOWN);
  // `capnp` is number 1 and the declared default, so zeroed bytes read as 0 XOR 1 = 1. `kind` has
  // no default and reads as its first enumerant.
  EXPECT_EQ(reader.getProtocol(), vornak_capnp::HelloMsg::Protocol::CAPNP);
  // An absent Text also reads as empty, so only the `has` methods tell absent from empty.
  EXPECT_FALSE(reader.hasSchema());
  EXPECT_FALSE(reader.hasKxVer());
}

// The bytes a peer sees: a Bool member of Value lives in bit 0 of byte 0 while the union's
// discriminant (14) sits at byte 8.
TEST(DataSchemas, valueBoolIsWrittenAtTheAgreedBytes) {
  capnp::MallocMessageBuilder message;
  message.initRoot<vornak_capnp::Value>().setBool(true);
  // The message needs four words (root pointer, two data words, one pointer) and so stays in one
  // segment. More segments would lengthen the table and shift the slice below. `data` only points
  // into `words`, which must outlive it.
  auto words = capnp::messageToFlatArray(message);
  // Segment table (1 word), root pointer (1 word), then the struct's data section.
  auto data = words.asBytes().slice(16, 32);
  EXPECT_EQ(data[0], 0x01);
  EXPECT_EQ(data[8], 14);
  // The discriminant is a 16-bit little-endian number, so this is its high byte.
  EXPECT_EQ(data[9], 0);

  auto value = capnp::Schema::from<vornak_capnp::Value>();
  EXPECT_EQ(dataBitOffset(value, "bool"), 0u);
}

}  // namespace
}  // namespace vornak

@0xfca5cbb23425bcc7;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

using import "/vornak/io/protocol/capnp/common/complex.capnp".Complex;
using import "/vornak/io/protocol/capnp/common/error.capnp".Error;
using Qor = import "/vornak/io/protocol/capnp/common/qor_vectors.capnp";

# The empty alternative of unions and the result of methods that return nothing.
struct VoidStruct @0xdf7fe8e981437816 {}

struct CntSample @0xe9370bd8287d6065 {
  timestamp @0 :UInt64;
  counter @1 :Int32;
  trigger @2 :UInt32;
}

struct TriggerSample @0xdeb72097c27d0d95 {
  timestamp @0 :UInt64;
  sampleTick @1 :UInt64;
  trigger @2 :UInt32;
  missedTriggers @3 :UInt32;
  awgTrigger @4 :UInt32;
  dio @5 :UInt32;
  sequenceIndex @6 :UInt32;
}

struct VectorData @0x994c65b80df38978 {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  data @3 :Data;
}

# Like VectorData, for payloads too large for one Data blob.
struct LargeVectorData @0xd948f7b09959b00a {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  dataSegments @3 :List(Data);
}

struct QNDemodSample @0xf9eb207516c74e77 {
  timeStamp @0 :UInt64;
  x @1 :Float64;
  y @2 :Float64;
  frequency @3 :Float64;
  phase @4 :Float64;
  dioBits @5 :UInt32;
  trigger @6 :UInt32;
  auxIn0 @7 :Float64;
  auxIn1 @8 :Float64;
}

struct QNScopeWaveEx @0x9767f665fee071ce {
  timeStamp @0 :UInt64;
  triggerTimeStamp @1 :UInt64;
  dt @2 :Float64;
  channelEnable @3 :List(UInt8);
  channelInput @4 :List(UInt8);
  triggerEnable @5 :UInt8;
  triggerInput @6 :UInt8;
  channelBwLimit @7 :List(UInt8);
  channelMath @8 :List(UInt8);
  channelScaling @9 :List(Float32);
  sequenceNumber @10 :UInt32;
  segmentNumber @11 :UInt32;
  blockNumber @12 :UInt32;
  totalSamples @13 :UInt64;
  dataTransferMode @14 :UInt8;
  blockMarker @15 :UInt8;
  flags @16 :UInt8;
  sampleFormat @17 :UInt8;
  sampleCount @18 :UInt32;
  channelOffset @19 :List(Float64);
  totalSegments @20 :UInt32;
  data :union {
    dataInt16 @21 :List(Int16);
    dataInt32 @22 :List(Int32);
    dataFloat @23 :List(Float32);
  }
}

struct AnnotatedValue @0xf408ee376e837cdc {
  metadata @0 :Metadata;
  value @1 :Value;

  struct Metadata @0xad53d8ca57af3018 {
    timestamp @0 :UInt64;
    path @1 :Text;
  }
}

# Any value a node can hold. The discriminant of each member equals its ordinal.
struct Value @0xb1838b4771be75ac {
  union {
    int64 @0 :Int64;
    double @1 :Float64;
    complex @2 :Complex;
    string @3 :Text;
    vectorData @4 :VectorData;
    cntSample @5 :CntSample;
    triggerSample @6 :TriggerSample;
    none @7 :VoidStruct;
    streamingError @8 :Error;
    qorDemodData @9 :Qor.QorDemodulatorVectorData;
    qorResultLoggerData @10 :Qor.QorResultLoggerVectorData;
    vectorCntSamples @11 :List(CntSample);
    vectorTriggerSamples @12 :List(TriggerSample);
    largeVectorData @13 :LargeVectorData;
    bool @14 :Bool;
    qorScopeData @15 :Qor.QorScopeVectorData;
    qorGeneratorWaveformData @16 :Qor.QorGeneratorWaveformVectorData;
    qorPidData @17 :Qor.QorPidVectorData;
    qorBoxcarData @18 :Qor.QorBoxcarVectorData;
    scopeWaveEx @19 :QNScopeWaveEx;
    demodSample @20 :QNDemodSample;
    vectorDemodSamples @21 :List(QNDemodSample);
  }
}

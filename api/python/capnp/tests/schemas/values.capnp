@0xd2b6a0f5b3c1e401;

# Structs that exercise every road between Python values and Cap'n Proto values.

using import "/vornak/io/protocol/capnp/common/complex.capnp".Complex;
using import "/vornak/io/protocol/capnp/common/error.capnp".Error;
using import "/vornak/io/protocol/capnp/common/result.capnp".Result;
using import "/vornak/io/protocol/capnp/reflection/reflection.capnp".Reflection;

enum Color @0xc0b02fb785477497 {
  red @0;
  green @1;
  blue @2;
}

struct Inner @0xf6f15da0eb31c8d2 {
  id @0 :UInt32;
  label @1 :Text;
}

struct Sample @0xb3e49f05f4a3e334 {
  flag @0 :Bool;
  i8 @1 :Int8;
  i16 @2 :Int16;
  i32 @3 :Int32;
  i64 @4 :Int64;
  u8 @5 :UInt8;
  u16 @6 :UInt16;
  u32 @7 :UInt32;
  u64 @8 :UInt64;
  f32 @9 :Float32;
  f64 @10 :Float64;
  text @11 :Text;
  data @12 :Data;
  color @13 :Color;
  inner @14 :Inner;
  complex @15 :Complex;
  nothing @16 :Void;
  any @17 :AnyPointer;
  bools @18 :List(Bool);
  i32s @19 :List(Int32);
  u64s @20 :List(UInt64);
  f64s @21 :List(Float64);
  texts @22 :List(Text);
  datas @23 :List(Data);
  colors @24 :List(Color);
  inners @25 :List(Inner);
  complexes @26 :List(Complex);
  matrix @27 :List(List(Float64));
  keys @28 :Text;
  union {
    none @29 :Void;
    number @30 :Int64;
    word @31 :Text;
    nested @32 :Inner;
  }
}

# Same fields as Complex, other id: an ordinary struct.
struct LooksLikeComplex @0xe620886b9f882407 {
  real @0 :Float64;
  imag @1 :Float64;
}

struct TextResult @0x912be281b85e9997 {
  result @0 :Result(Text, Error);
}

struct InnerResult @0x9d8c488bd30bcb97 {
  result @0 :Result(Inner, Error);
}

struct ComplexResult @0x8b5038d0bbb5281c {
  result @0 :Result(Complex, Error);
}

struct ResultWithExtra @0xe7d1facaa3b68947 {
  result @0 :Result(Inner, Error);
  extra @1 :UInt32;
}

struct NotAResult @0xa33ba3550dfa47e0 {
  result @0 :Inner;
}

interface Echo @0x84ccf996deaf23ce {
  ping @0 (value :Text) -> (value :Text);
}

struct Holder @0x858edfe9bf402ade {
  echo @0 :Echo;
}

# Nests as deep as it is built.
struct Node @0xab112b9b638cc143 {
  value @0 :Int32;
  child @1 :Node;
  children @2 :List(Node);
}

# Nests through every kind of pointer that a write from Python makes: struct and list fields, structs
# in a list, Complex numbers one by one and in bulk, lists of numbers and of lists, and a group, which
# lies inside its struct.
struct Deep @0xb46b8caa83e61897 {
  child @0 :Deep;
  children @1 :List(Deep);
  point @2 :Complex;
  points @3 :List(Complex);
  samples @4 :List(Float64);
  rows @5 :List(List(Float64));
  inside :group {
    child @6 :Deep;
  }
}

# Reaches the next of its kind through three groups, each an object of its own in JSON: a message as
# deep as the reader allows nests 256 objects deep as JSON text.
struct InGroups @0xffcfa4332294d5aa {
  value @0 :Int32;
  g1 :group {
    g2 :group {
      g3 :group {
        next @1 :InGroups;
        data @2 :Data;
      }
    }
  }
}

# Takes and answers `Deep` values in calls, whose parameters and results lie inside the RPC message.
interface Nester @0xd3654e5bead51fca extends(Reflection) {
  take @0 (deep :Deep) -> (levels :UInt32);
  give @1 (levels :UInt32) -> (deep :Deep);
}

# Two pointers whose content a peer may store in another layout.
struct Layouts @0xc4e78c3b86a7afd6 {
  points @0 :List(Complex);
  inner @1 :Inner;
}

# Unions at the top and in a group whose active member may be a null pointer, a list of such
# structs, and an enum list alone and inside a struct that holds one.
struct Unions @0xb79bf09ab8fb7551 {
  a @0 :Int8;
  union {
    t @1 :Text;
    x @2 :Int8;
    w @8 :Text;
  }
  g :group {
    u :union {
      t2 @3 :Text;
      x2 @4 :Int8;
    }
  }
  rows @5 :List(Unions);
  colors @6 :List(Color);
  holder @7 :Unions;
}

@0x9792b99f2464ef62;

struct Series {
  values @0 :List(Float64);
}

@0xac98caa3ba1ee616;

# A measurement as an instrument might report it.
struct Measurement {
  channel @0 :Text;
  unit @1 :Unit;
  samples @2 :List(Float64);
  calibration @3 :Data;

  enum Unit {
    volt @0;
    ampere @1;
  }
}

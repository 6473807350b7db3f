@0xdfed26f4f965cc69;

# Groups that hold a union whose active member may be a null pointer: the union's first member or a
# later one, in an unnamed union of a group, in a named union, and in a group inside a group.
struct Ticket @0x8c021de02175a55f {
  id @0 :UInt32;
  pick :group {
    union {
      label @1 :Text;
      counts @2 :List(Int32);
      ratio @3 :Float32;
    }
  }
  choice :union {
    part @4 :Part;
    note @5 :Text;
  }
  outer :group {
    inner :group {
      union {
        blob @6 :Data;
        flag @7 :Bool;
      }
    }
  }
}

struct Part @0x88e9967ea3e38a43 {
  name @0 :Text;
}

# Unions whose active member may be an AnyPointer: a named union and a group's union.
struct Slot @0xd323d001c851ab6e {
  v :union {
    num @0 :Int32;
    any @1 :AnyPointer;
  }
  g :group {
    union {
      text @2 :Text;
      held @3 :AnyPointer;
    }
  }
}

# The layout of Slot with Text in place of each AnyPointer: its bytes read as a Slot whose
# AnyPointer members are set.
struct FilledSlot @0xfd8a19e5e5bcc1ea {
  v :union {
    num @0 :Int32;
    any @1 :Text;
  }
  g :group {
    union {
      text @2 :Text;
      held @3 :Text;
    }
  }
}

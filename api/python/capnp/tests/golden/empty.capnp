@0xd0e1f2a3b4c5d6e7;
# Declares nothing.

# Run after omniidl -bcxx on one generated .cc (cmake -DFILE=<file> -P idl_union_fix.cmake).
# A union's generated unmarshal allocates the member of the discriminator read and marks the
# union as holding it only after the member was read whole, so a truncated or malformed message
# leaks the member (the destructor frees only a member it knows of). The union is marked as
# holding the member as soon as it is allocated; a member read in part is freed with the union.
file(READ "${FILE}" text)
string(REGEX REPLACE
  "(_pd_([A-Za-z0-9_]+) = new [A-Za-z0-9_:]+;)([ \t\r\n]+)\\(\\*_pd_([A-Za-z0-9_]+)\\) <<= _n;"
  "\\1 _pd__initialised = 1;\\3(*_pd_\\4) <<= _n;"
  fixed "${text}")
if(NOT fixed STREQUAL text)
  file(WRITE "${FILE}" "${fixed}")
endif()

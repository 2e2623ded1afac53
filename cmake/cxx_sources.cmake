# corvid_cxx_sources(<out> <top of the tree>): every C and C++ file, of every
# usual extension, in common/, app/src, app/tools and sidecar/, relative to
# the top and sorted; the tree's checks all read this one list.
function(corvid_cxx_sources out top)
  set(patterns "")
  foreach(dir common app/src app/tools sidecar)
    foreach(ext h hh hpp hxx ipp inl tpp c cc cpp cxx)
      list(APPEND patterns ${top}/${dir}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${top} ${patterns})
  list(FILTER sources EXCLUDE REGEX "/node_modules/")
  list(SORT sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

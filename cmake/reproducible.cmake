# Builds of one commit in two folders give the same binaries: the folders' paths, which the
# compiler writes into debug information and __FILE__, are mapped to fixed names (the build
# folder, often inside the sources, to "build", everything else of the sources to "."). The
# more specific map comes last, which both GCC and Clang try first. MinGW's linker writes the
# time of the link into the DLL's header unless told not to. The plug-in's build ID, a hash of
# its contents, is then the same too (scripts/reproducible.sh compares two such builds).
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
  if(NOT WIN32 AND NOT APPLE)
    add_link_options(-Wl,--build-id=sha1)
  endif()
endif()
if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

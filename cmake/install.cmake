# What a studio deploys, as `cmake --install` lays it out:
#   plugins/   orvend_disp.so or orvend_disp.dll: the folder ARNOLD_PLUGIN_PATH names
#   python/    the callbacks package (orvend_mtoa_callbacks/), the set-up helper, the minimal example
#              module, the example stages
#   bin/       orvend-env: prints the environment's set-up lines for sh or csh, from its own place
#   env/       the environment for Linux (orvend_disp.sh; orvend_disp.csh for csh and tcsh; a
#              modulefile for Environment Modules) and for Windows (orvend_disp.bat for cmd,
#              orvend_disp.ps1 for PowerShell)
#   docs/      the guides the README links to (deploying, callbacks module, Windows, ...)
#   README.md  the kit's own front page (kit/README.md.in, with the version), CHANGELOG.md, LICENSE
# Only the component "kit" is installed by default; the stand-in renderer, the tests and
# standin-render are not part of a release. The installed plug-in is stripped, as the archive's
# is; its debug information is the component "debug" (`cmake --install <build> --component
# debug`): plugins/orvend_disp.so.debug, which the stripped plug-in names in its debug link and
# shares its build ID with. scripts/package.sh makes the archives of both:
# orvend_disp-<version>-linux-x86_64.tar.gz and orvend_disp-<version>-linux-x86_64-debug.tar.gz,
# or orvend_disp-<version>-windows-x64.zip from the Windows build.

if(WIN32)
  set(ORVEND_PACKAGE_SYSTEM windows-x64)
  set(ORVEND_PACKAGE_FORMAT zip)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _orvend_processor)
  if(_orvend_processor MATCHES "^(amd64|x64)$")
    set(_orvend_processor x86_64)
  endif()
  set(ORVEND_PACKAGE_SYSTEM linux-${_orvend_processor})
  set(ORVEND_PACKAGE_FORMAT tar.gz)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" ORVEND_PACKAGE_SYSTEM)
  set(ORVEND_PACKAGE_FORMAT tar.gz)
endif()
# The archive's name, which is also the name of the one folder at its top.
set(ORVEND_PACKAGE_NAME "orvend_disp-${ORVEND_VERSION}-${ORVEND_PACKAGE_SYSTEM}")

# The plug-in as it ships: without symbols or debug information (the build tree keeps its own
# plug-in whole), and beside it that information on its own, where the debug link points.
set(ORVEND_KIT_PLUGIN "orvend_disp${CMAKE_SHARED_MODULE_SUFFIX}")
# No run path to the build's renderer library in the plug-in (the renderer that loads it has
# its library loaded already): a path of the build folder would make every folder's plug-in
# different, and would ship in the stripped copy.
set_target_properties(orvend_disp PROPERTIES SKIP_BUILD_RPATH ON)
set(ORVEND_SPLIT_DEBUG OFF)
if(NOT MSVC AND CMAKE_OBJCOPY)
  set(_orvend_shipped "${CMAKE_BINARY_DIR}/shipped")
  set(_orvend_stripped "${_orvend_shipped}/${ORVEND_KIT_PLUGIN}")
  set(_orvend_debug "${_orvend_shipped}/${ORVEND_KIT_PLUGIN}.debug")
  set(_orvend_link "")
  if(NOT WIN32)
    set(ORVEND_SPLIT_DEBUG ON)
    set(_orvend_link "--add-gnu-debuglink=${ORVEND_KIT_PLUGIN}.debug")
  endif()
  # The debug link holds the debug file's name and checksum; objcopy finds the file by the
  # name given, so it runs in the folder that holds it. A PE file's header gets the time of the
  # copy unless SOURCE_DATE_EPOCH says otherwise: 0, as the linker writes it (reproducible.cmake).
  file(MAKE_DIRECTORY "${_orvend_shipped}")
  set(_orvend_objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET orvend_disp POST_BUILD
    COMMAND ${_orvend_objcopy} --only-keep-debug "$<TARGET_FILE:orvend_disp>" "${_orvend_debug}"
    COMMAND ${_orvend_objcopy} --strip-all ${_orvend_link} "$<TARGET_FILE:orvend_disp>"
            "${_orvend_stripped}"
    WORKING_DIRECTORY "${_orvend_shipped}"
    COMMENT "The shipped plug-in, stripped, and its debug information"
    VERBATIM)
  install(PROGRAMS "${_orvend_stripped}" DESTINATION plugins COMPONENT kit)
  if(ORVEND_SPLIT_DEBUG)
    install(FILES "${_orvend_debug}" DESTINATION plugins COMPONENT debug EXCLUDE_FROM_ALL)
  endif()
else()
  install(TARGETS orvend_disp
          LIBRARY DESTINATION plugins COMPONENT kit
          RUNTIME DESTINATION plugins COMPONENT kit)
endif()
install(FILES python/orvend_setup.py DESTINATION python COMPONENT kit)
install(DIRECTORY python/orvend_mtoa_callbacks DESTINATION python COMPONENT kit
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES python/examples/minimal/orvend_mtoa_callbacks.py
        DESTINATION python/examples/minimal COMPONENT kit)
install(FILES python/examples/stages/orvend_example_stages.py
        DESTINATION python/examples/stages COMPONENT kit)
install(PROGRAMS bin/orvend-env DESTINATION bin COMPONENT kit)
# The sourced files carry the kit's name, so that one named by ORVEND_ROOT can be told to be
# the same kit.
set(_orvend_env "${CMAKE_BINARY_DIR}/generated/env")
configure_file(env/orvend_disp.sh "${_orvend_env}/orvend_disp.sh" @ONLY)
configure_file(env/orvend_disp.csh "${_orvend_env}/orvend_disp.csh" @ONLY)
install(PROGRAMS "${_orvend_env}/orvend_disp.sh" DESTINATION env COMPONENT kit)
install(FILES "${_orvend_env}/orvend_disp.csh" env/orvend_disp.bat env/orvend_disp.ps1
              env/modulefile
        DESTINATION env COMPONENT kit)
install(FILES CHANGELOG.md LICENSE DESTINATION . COMPONENT kit)
install(DIRECTORY docs/ DESTINATION docs COMPONENT kit FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

# The kit's front page: what is in the kit, installing, the check, the version.
set(ORVEND_KIT_VERSION "${ORVEND_VERSION}")
set(ORVEND_KIT_SYSTEM "${ORVEND_PACKAGE_SYSTEM}")
configure_file(kit/README.md.in "${CMAKE_BINARY_DIR}/generated/kit/README.md" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/generated/kit/README.md" DESTINATION . COMPONENT kit)

# What scripts/package.sh reads: the archive's name and format, and whether a debug archive
# goes with it.
file(WRITE "${CMAKE_BINARY_DIR}/generated/package.txt"
     "name=${ORVEND_PACKAGE_NAME}\nformat=${ORVEND_PACKAGE_FORMAT}\ndebug=${ORVEND_SPLIT_DEBUG}\n")

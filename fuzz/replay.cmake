# The fuzz targets in the normal build: each target's source is linked with
# replay_main.cpp (no libFuzzer), and one test per target replays every input
# that ever failed (fuzz/regressions/<target>), the seed corpus
# (fuzz/corpus/<target>) and what the long runs kept (fuzz/grown/<target>).
# So a fixed bug stays fixed with GCC, the project's
# warnings and, in the sanitizer build, ASan and UBSan, without clang.
set(fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB fuzz_targets CONFIGURE_DEPENDS ${fuzz_dir}/targets/*.cpp)
foreach(target_source ${fuzz_targets})
  get_filename_component(name ${target_source} NAME_WE)
  add_executable(fuzz_replay_${name} ${target_source} ${fuzz_dir}/replay_main.cpp)
  target_include_directories(fuzz_replay_${name} PRIVATE ${fuzz_dir}/targets ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_replay_${name} PRIVATE vexa_cli)
  if(name STREQUAL "x509_differential")
    target_sources(fuzz_replay_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/x509_reference.cpp)
  endif()
  set(inputs)
  foreach(folder regressions corpus grown)
    if(EXISTS ${fuzz_dir}/${folder}/${name})
      list(APPEND inputs ${fuzz_dir}/${folder}/${name})
    endif()
  endforeach()
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${inputs})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
endforeach()

# The odd certificates of the differential tests (tests/support/odd_certificates.hpp),
# written out as seeds by fuzz/make_corpus.py: x509_odd_seeds <directory>.
add_executable(x509_odd_seeds ${fuzz_dir}/x509_odd_seeds.cpp)
target_link_libraries(x509_odd_seeds PRIVATE vexa_test_support)

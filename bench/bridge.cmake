# The page bridge's round trip in a real web view (needs a display: run under xvfb-run).
add_executable(bench_bridge_roundtrip ${CMAKE_CURRENT_LIST_DIR}/bridge_roundtrip/bridge_roundtrip.cpp)
target_link_libraries(bench_bridge_roundtrip PRIVATE mz_bridge mz_page_operations mz_config fmt::fmt)
target_compile_definitions(bench_bridge_roundtrip PRIVATE MZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

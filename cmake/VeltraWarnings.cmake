add_library(veltra_options INTERFACE)
target_compile_options(veltra_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# g++ 12 reports out-of-bounds accesses inside libstdc++ at -O2 on paths that a preceding bounds
# check makes unreachable; AddressSanitizer checks these for real.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(veltra_options INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(VELTRA_WERROR)
  target_compile_options(veltra_options INTERFACE -Werror)
endif()
if(VELTRA_SANITIZE)
  target_compile_options(veltra_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(veltra_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELTRA_TSAN)
  if(VELTRA_SANITIZE)
    message(FATAL_ERROR "VELTRA_TSAN and VELTRA_SANITIZE exclude each other")
  endif()
  target_compile_options(veltra_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(veltra_options INTERFACE -fsanitize=thread)
  # ThreadSanitizer does not model stand-alone fences (g++ refuses them under -Werror). Asio
  # fences its handler calls only; the scheduler's own locks already order what they hand over.
  target_compile_definitions(veltra_options INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
target_include_directories(veltra_options INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(veltra_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

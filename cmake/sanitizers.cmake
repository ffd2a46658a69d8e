if(VIGIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VIGIL_TSAN)
  if(VIGIL_SANITIZE)
    message(FATAL_ERROR "VIGIL_TSAN and VIGIL_SANITIZE cannot be combined: ThreadSanitizer excludes AddressSanitizer")
  endif()
  # -Wno-tsan: Asio's handler fences (std_fenced_block) use
  # std::atomic_thread_fence, which g++ warns ThreadSanitizer does not model.
  # Asio hands work between threads under mutexes, which it does model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

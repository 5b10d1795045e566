# velmora_embed_file(<target> <symbol> <file>)
# Compiles the bytes of <file> into <target> as
#   extern const unsigned char <symbol>[];  extern const std::size_t <symbol>_size;
# declared in the generated header "embedded/<symbol>.hpp" (under the target's binary dir), inside namespace
# velmora::embedded. The header is regenerated whenever <file> changes.
set(VELMORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)
function(velmora_embed_file target symbol file)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${symbol}.cpp)
  set(out_hpp ${out_dir}/${symbol}.hpp)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${file} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp}
            -P ${VELMORA_EMBED_SCRIPT}
    DEPENDS ${file} ${VELMORA_EMBED_SCRIPT}
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

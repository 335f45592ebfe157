# Turns the files of a folder into a C++ source holding their bytes, so that the program
# carries them (no files to install beside it). Run as a script:
#   cmake -DSOURCE_DIR=<folder> -DOUTPUT=<file.cpp> -DFILES="a.html;b.js" -P EmbedFiles.cmake
# The source defines ConsoleFiles::Files(): name, content type, ETag (from the SHA-256 of the
# bytes) and the bytes of each file, in the order given.
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from ${SOURCE_DIR} by cmake/EmbedFiles.cmake; do not edit.\n")
string(APPEND body "#include \"ConsoleFiles.h\"\n\nnamespace ConsoleFiles {\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  set(path "${SOURCE_DIR}/${name}")
  file(READ "${path}" hex HEX)
  file(SHA256 "${path}" digest)
  string(SUBSTRING "${digest}" 0 20 etag)
  file(SIZE "${path}" size)
  get_filename_component(ext "${name}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "EmbedFiles: no content type for ${name}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # An array of chars rather than a string literal: no limit on the literal's length.
  string(APPEND body "const char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", \"\\\"${etag}\\\"\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "} // namespace\n\nstd::span<const TFile> Files() {\n    static const TFile kFiles[] = {\n${table}    };\n    return kFiles;\n}\n\n} // namespace ConsoleFiles\n")

# Written only when it changed, so an unchanged console does not rebuild the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")

# Linking for self-contained wheels (KC_STATIC_DEPS).
#
# libsodium and libcrypto are linked from their static archives, so only the
# code the module calls travels in it. Debian ships simdjson shared only, and
# builds the archives of libsecp256k1 and ICU without -fPIC (unusable in a
# shared module): those stay shared, and the wheel repair step copies them
# into the wheel.
#
# ICU's data library is the large part (about 30 MB, nearly all of it locale
# data this module never loads). It is replaced by a small libicudata of the
# same soname holding only the items listed in cmake/icu_data_items.txt; the
# repair step must find this one first (LD_LIBRARY_PATH=<build>/icu-data).
# Character properties, case mapping and NFC are compiled into libicuuc;
# NFKD needs nfkc.nrm. Code that starts using other ICU services (break
# iterators, collation, locale data, converters) must add their items there;
# the wheel test runs the whole suite against the reduced data.
#
# Needs: the -dev packages' archives, objcopy, and icupkg and genccode from
# Debian's icu-devtools.

set(OPENSSL_USE_STATIC_LIBS TRUE)
# genccode writes the data package as assembly.
enable_language(ASM)

# Packages whose archives go into the module; the others are linked shared.
set(KC_STATIC_PKGS SODIUM)

# Builds the reduced ICU data package as a shared library named like ICU's
# own, exporting the entry point libicuuc looks for (icudt<major>_dat).
function(kc_icu_data_library out_target)
  find_program(KC_ICUPKG icupkg PATHS /usr/sbin /usr/local/sbin REQUIRED)
  find_program(KC_GENCCODE genccode PATHS /usr/sbin /usr/local/sbin REQUIRED)
  find_library(KC_ICUDATA_ARCHIVE NAMES libicudata.a HINTS ${ICU_LIBRARY_DIRS} REQUIRED)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy is needed to read ICU's data archive")
  endif()
  # With several modules (icu-uc, icu-i18n) pkg-config reports versions per
  # module only.
  set(icu_version "${ICU_VERSION}")
  if(NOT icu_version)
    set(icu_version "${ICU_icu-uc_VERSION}")
  endif()
  string(REGEX MATCH "^[0-9]+" icu_major "${icu_version}")
  if(NOT icu_major)
    message(FATAL_ERROR "cannot tell ICU's version from pkg-config")
  endif()
  set(pkg icudt${icu_major}l)
  set(items ${CMAKE_CURRENT_SOURCE_DIR}/cmake/icu_data_items.txt)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/icu-data)
  set(source ${dir}/${pkg}_dat.S)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${items} ${KC_ICUDATA_ARCHIVE})

  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/archive ${dir}/items)
  # The archive holds one object whose read-only section is the whole
  # common data package.
  execute_process(COMMAND ${CMAKE_AR} x ${KC_ICUDATA_ARCHIVE} WORKING_DIRECTORY ${dir}/archive
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB objects ${dir}/archive/*.o)
  list(LENGTH objects n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one object in ${KC_ICUDATA_ARCHIVE}, found ${n}")
  endif()
  execute_process(COMMAND ${CMAKE_OBJCOPY} -O binary -j .rodata ${objects} ${dir}/archive/${pkg}.dat
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${KC_ICUPKG} -d ${dir}/items -x ${items} ${dir}/archive/${pkg}.dat
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # Named exactly like the full package: ICU finds items by "<package>/<item>".
  execute_process(COMMAND ${KC_ICUPKG} -tl -s ${dir}/items -a ${items} new ${dir}/${pkg}.dat
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${KC_GENCCODE} -a gcc -e icudt${icu_major} -d ${dir} ${dir}/${pkg}.dat
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "genccode did not write ${source}")
  endif()
  file(SIZE ${dir}/${pkg}.dat size)
  message(STATUS "ICU data: ${size} bytes, the items of ${items}")
  file(REMOVE_RECURSE ${dir}/archive ${dir}/items)

  add_library(kc_icu_data SHARED ${source})
  set_target_properties(kc_icu_data PROPERTIES
    OUTPUT_NAME icudata VERSION ${icu_version} SOVERSION ${icu_major}
    LIBRARY_OUTPUT_DIRECTORY ${dir} LINKER_LANGUAGE CXX)
  set(${out_target} kc_icu_data PARENT_SCOPE)
endfunction()

set(KC_DEP_LIBS)
foreach(prefix IN LISTS KC_PKG_DEPS)
  set(target kc_dep_${prefix})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
  if(prefix IN_LIST KC_STATIC_PKGS)
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
      if(name MATCHES "^(c|m|dl|rt|pthread)$")
        target_link_libraries(${target} INTERFACE ${name})
      else()
        find_library(KC_ARCHIVE_${name} NAMES lib${name}.a HINTS ${${prefix}_LIBRARY_DIRS} REQUIRED)
        target_link_libraries(${target} INTERFACE ${KC_ARCHIVE_${name}})
      endif()
    endforeach()
    target_link_options(${target} INTERFACE ${${prefix}_STATIC_LDFLAGS_OTHER})
  else()
    foreach(lib IN LISTS ${prefix}_LINK_LIBRARIES)
      if(lib MATCHES "/libicudata\\.so$")
        kc_icu_data_library(data_target)
        target_link_libraries(${target} INTERFACE ${data_target})
      else()
        target_link_libraries(${target} INTERFACE ${lib})
      endif()
    endforeach()
    target_link_options(${target} INTERFACE ${${prefix}_LDFLAGS_OTHER})
  endif()
  list(APPEND KC_DEP_LIBS ${target})
endforeach()

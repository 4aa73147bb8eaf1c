# The QML modules Zorvanta.Desktop and Zorvanta.Account, compiled into zv_desktop_app: resource
# bundles, ahead-of-time compiled units, the recovery word list and the English catalogue.
# The module definition files are our own; Qt's module tooling would write its own over them.
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus LinguistTools QmlTools)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
target_link_libraries(zv_desktop_app PUBLIC Qt6::Widgets Qt6::DBus)
# The registrations must run before main although no code calls into their file.
target_link_options(zv_desktop_app INTERFACE "LINKER:--undefined=zv_desktop_qml_module_anchor")

set(zv_app_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(zv_qml_dir ${zv_app_dir}/qml)
set(zv_account_dir ${zv_app_dir}/account)
set(zv_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/qml_module)
file(MAKE_DIRECTORY ${zv_gen_dir}/cache)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zv_app_dir}/resources/qmldir)

# The module's types, in the order of its definition file.
file(STRINGS ${zv_app_dir}/resources/qmldir zv_qmldir_lines)
set(zv_qml_types "")
foreach(line IN LISTS zv_qmldir_lines)
  if(line MATCHES "^(singleton )?([A-Za-z]+) 254\\.0 qml/([A-Za-z]+)\\.qml")
    list(APPEND zv_qml_types ${CMAKE_MATCH_2})
  endif()
endforeach()

file(GLOB zv_base_icons CONFIGURE_DEPENDS ${zv_qml_dir}/assets/*.svg)
file(GLOB zv_themed_icons CONFIGURE_DEPENDS ${zv_qml_dir}/assets/themed/*.svg)
set(zv_account_files AccountGlobalSettings.qml AccountQrCode.qml AccountQr.js)

# The recovery word list, from Debian's diceware package.
find_file(ZV_EFF_WORDLIST wordlist_en_eff.txt
  PATHS /usr/lib/python3/dist-packages/diceware/wordlists /usr/share/diceware NO_DEFAULT_PATH REQUIRED)
set(zv_words_js ${zv_gen_dir}/vault_recovery_words.js)
add_custom_command(OUTPUT ${zv_words_js}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ZV_EFF_WORDLIST} -DOUTPUT=${zv_words_js}
          -P ${zv_app_dir}/resources/write_recovery_words.cmake
  DEPENDS ${ZV_EFF_WORDLIST} ${zv_app_dir}/resources/write_recovery_words.cmake
  COMMENT "Writing the recovery word list")

# The English catalogue: every text of the QML files and the application's sources, as itself.
file(GLOB zv_qml_sources CONFIGURE_DEPENDS ${zv_qml_dir}/*.qml)
file(GLOB_RECURSE zv_cxx_sources CONFIGURE_DEPENDS ${zv_app_dir}/*.cpp ${zv_app_dir}/*.h)
set(zv_qm ${zv_gen_dir}/zorvanta_desktop_en.qm)
add_custom_command(OUTPUT ${zv_qm}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zv_gen_dir}/extracted.ts
  COMMAND Qt6::lupdate -silent -locations none -source-language en_US -target-language en_US
          ${zv_qml_sources} ${zv_cxx_sources} -ts ${zv_gen_dir}/extracted.ts
  COMMAND Python3::Interpreter ${zv_app_dir}/resources/fill_translations.py
          ${zv_gen_dir}/extracted.ts ${zv_gen_dir}/zorvanta_desktop_en.ts
  COMMAND Qt6::lrelease -silent ${zv_gen_dir}/zorvanta_desktop_en.ts -qm ${zv_qm}
  DEPENDS ${zv_qml_sources} ${zv_cxx_sources} ${zv_app_dir}/resources/fill_translations.py
  COMMENT "Writing the English catalogue")

# Resource bundles: the paths the interface and start-up load from.
function(zv_write_qrc qrc)
  set(body "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs alias file)
    string(APPEND body "  <file alias=\"${alias}\">${file}</file>\n")
  endwhile()
  string(APPEND body "</qresource>\n</RCC>\n")
  file(CONFIGURE OUTPUT ${qrc} CONTENT "${body}" @ONLY)
endfunction()

set(zv_desktop_entries
  qmldir ${zv_app_dir}/resources/qmldir
  Zorvanta/Desktop/qmldir ${zv_app_dir}/resources/qmldir
  # Qt 6.4 resolves a component's siblings, and DesktopTheme as a singleton, only through the
  # definition in the component's own folder, so that folder gets the module definition too.
  qml/qmldir ${zv_app_dir}/resources/qmldir
  qml/assets/zorvanta-logo.png ${zv_qml_dir}/assets/zorvanta-logo.png
  qml/assets/vault_recovery_words.js ${zv_words_js}
  i18n/zorvanta_desktop_en.qm ${zv_qm})
foreach(type ${zv_qml_types})
  list(APPEND zv_desktop_entries qml/${type}.qml ${zv_qml_dir}/${type}.qml)
endforeach()
foreach(icon ${zv_base_icons})
  get_filename_component(name ${icon} NAME)
  list(APPEND zv_desktop_entries qml/assets/${name} ${icon} zorvanta/icons/${name} ${icon})
endforeach()
foreach(icon ${zv_themed_icons})
  get_filename_component(name ${icon} NAME)
  list(APPEND zv_desktop_entries qml/assets/themed/${name} ${icon})
endforeach()
set(zv_account_entries qt/qml/Zorvanta/Account/qmldir ${zv_account_dir}/qmldir)
foreach(name ${zv_account_files})
  list(APPEND zv_account_entries qt/qml/Zorvanta/Account/${name} ${zv_account_dir}/${name})
endforeach()

set(zv_generated_sources "")
foreach(bundle zorvanta_desktop zorvanta_account)
  if(bundle STREQUAL "zorvanta_desktop")
    set(entries ${zv_desktop_entries})
  else()
    set(entries ${zv_account_entries})
  endif()
  zv_write_qrc(${zv_gen_dir}/${bundle}.qrc ${entries})
  set(files "")
  set(pairs ${entries})
  while(pairs)
    list(POP_FRONT pairs alias file)
    list(APPEND files ${file})
  endwhile()
  add_custom_command(OUTPUT ${zv_gen_dir}/qrc_${bundle}.cpp
    COMMAND Qt6::rcc --name ${bundle} --output ${zv_gen_dir}/qrc_${bundle}.cpp ${zv_gen_dir}/${bundle}.qrc
    DEPENDS ${zv_gen_dir}/${bundle}.qrc ${files}
    COMMENT "Compiling the ${bundle} resources")
  list(APPEND zv_generated_sources ${zv_gen_dir}/qrc_${bundle}.cpp)
endforeach()

# Ahead-of-time compiled units, named after their resource paths.
function(zv_compile_qml_unit resource_path file)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" name "${resource_path}")
  set(out ${zv_gen_dir}/cache/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND Qt6::qmlcachegen --only-bytecode --resource-path ${resource_path} -o ${out} ${file}
    DEPENDS ${file} Qt6::qmlcachegen
    COMMENT "Compiling ${resource_path}")
  set(zv_generated_sources ${zv_generated_sources} ${out} PARENT_SCOPE)
endfunction()
foreach(type ${zv_qml_types})
  zv_compile_qml_unit(/qml/${type}.qml ${zv_qml_dir}/${type}.qml)
endforeach()
foreach(name ${zv_account_files})
  zv_compile_qml_unit(/qt/qml/Zorvanta/Account/${name} ${zv_account_dir}/${name})
endforeach()

set_source_files_properties(${zv_generated_sources} PROPERTIES GENERATED ON SKIP_AUTOMOC ON SKIP_AUTOUIC ON)
target_sources(zv_desktop_app PRIVATE ${zv_generated_sources})

# Writes the recovery word list script from the EFF long word list (each line: dice number, tab, word).
# Usage: cmake -DINPUT=<wordlist_en_eff.txt> -DOUTPUT=<vault_recovery_words.js> -P write_recovery_words.cmake
set(kRecoveryWordCount 7776)
file(STRINGS "${INPUT}" lines)
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[1-6][1-6][1-6][1-6][1-6]\t([a-z-]+)$")
    message(FATAL_ERROR "Unexpected line in ${INPUT}: '${line}'")
  endif()
  string(APPEND body "    \"${CMAKE_MATCH_1}\",\n")
  math(EXPR count "${count} + 1")
endforeach()
if(NOT count EQUAL kRecoveryWordCount)
  message(FATAL_ERROR "${INPUT} holds ${count} words, expected ${kRecoveryWordCount}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Vault recovery words: the EFF long word list, in its order. Generated at build time.\n"
  "window.vault_recovery_words = Object.freeze([\n${body}]);\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

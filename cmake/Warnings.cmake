# Every target of ours builds without warnings under -Wall -Wextra; llhttp's
# own C sources are built separately and are exempt.
function(korvanel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

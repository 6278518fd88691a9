# replace_text(VARIABLE BEFORE AFTER WHY): in the text that VARIABLE holds,
# replaces BEFORE with AFTER, and stops with WHY if BEFORE is not there, so
# that a change made to a file never silently goes unmade when the file
# changes.

function(replace_text replace_text_variable replace_text_before replace_text_after replace_text_why)
  # The parameters' own names are prefixed: a caller's variable of the same
  # name would be hidden by them.
  string(FIND "${${replace_text_variable}}" "${replace_text_before}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${replace_text_why}")
  endif()
  string(REPLACE "${replace_text_before}" "${replace_text_after}" replaced "${${replace_text_variable}}")
  set(${replace_text_variable} "${replaced}" PARENT_SCOPE)
endfunction()

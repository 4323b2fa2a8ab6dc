# Writes the text form (docs/recordsets.md) of amostra.testes.grande: 5000 rows, a result
# large enough to travel in many blocks and reply groups.
#   cmake -DOUT=FILE -P grande.cmake
set(rows 5000)
set(text "fields\nCODIGO N 10\nNOME A 40\nVALOR N 12 2\nrows\n")
foreach(i RANGE 1 ${rows})
  math(EXPR cents "(${i} * 37) % 100")
  if(cents LESS 10)
    set(cents "0${cents}")
  endif()
  string(APPEND text "${i}\tItem ${i}\t${i}.${cents}\n")
endforeach()
file(WRITE ${OUT} "${text}")

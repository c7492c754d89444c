# korvane_changelog_date(<changelog> <date-var> <epoch-var>)
#
# Reads the date of the newest entry of a Debian-style changelog (its first
# line " -- NAME <MAIL>  Www, DD Mon YYYY HH:MM:SS +ZZZZ") into <date-var> as
# YYYY-MM-DD and into <epoch-var> as seconds since 1970-01-01 UTC. By CMake's
# own arithmetic, so that no date program is needed (BSD and macOS date take
# other options than GNU's).
function(korvane_changelog_date changelog date_var epoch_var)
  file(STRINGS "${changelog}" signature REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT signature MATCHES
     "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: no date in the newest entry's signature line")
  endif()
  # math() reads "08" as eight: the leading zeros may stay.
  set(day_number ${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_3})
  set(hour ${CMAKE_MATCH_4})
  set(minute ${CMAKE_MATCH_5})
  set(second ${CMAKE_MATCH_6})
  set(zone_sign ${CMAKE_MATCH_7})
  set(zone_hours ${CMAKE_MATCH_8})
  set(zone_minutes ${CMAKE_MATCH_9})
  list(FIND months "${CMAKE_MATCH_2}" month)
  math(EXPR month "${month} + 1")
  math(EXPR day_number "${day_number}")
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar
  # (Howard Hinnant's days_from_civil, for years from 1970 on).
  # The year taken to start in March, so that a leap day comes last.
  if(month GREATER 2)
    set(y ${year})
    math(EXPR shifted_month "${month} - 3")
  else()
    math(EXPR y "${year} - 1")
    math(EXPR shifted_month "${month} + 9")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR year_of_era "${y} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day_number} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR zone "(${zone_hours} * 60 + ${zone_minutes}) * 60")
  if(zone_sign STREQUAL "-")
    math(EXPR zone "-${zone}")
  endif()
  math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second} - ${zone}")
  if(month LESS 10)
    set(month "0${month}")
  endif()
  if(day_number LESS 10)
    set(day_number "0${day_number}")
  endif()
  set(${date_var} "${year}-${month}-${day_number}" PARENT_SCOPE)
  set(${epoch_var} "${epoch}" PARENT_SCOPE)
endfunction()

// Dates and times: the PackedDate that every component stores, compares and
// shows, the clock read into one (local time or UTC, with the adjustments
// agreed with the database server), calendar arithmetic, the date and time
// texts that commands accept, and the formatting of dates for output.
// Implemented in kernel/date.cpp; see kernel/README.md ("Dates and times").
#pragma once

#include <cstdint>
#include <ctime>

struct OutputStream;

// A date and time in six bytes. Year byte 0 is "no date" (a date whose other
// bytes are 0 as well), 255 "the latest date" (six bytes 255).
struct PackedDate {
  uint8_t year;  // years since 1900; 0 no date, 255 the latest date
  uint8_t mon;   // 1..12
  uint8_t day;   // 1..31
  uint8_t hour;  // 0..23
  uint8_t min;   // 0..59
  uint8_t sec;   // 0..59
};

constexpr uint8_t DATE_NONE_YEAR = 0;
constexpr uint8_t DATE_LATEST_YEAR = 255;
constexpr PackedDate DATE_NONE = {0, 0, 0, 0, 0, 0};
constexpr PackedDate DATE_LATEST = {255, 255, 255, 255, 255, 255};
constexpr int PACKED_DATE_LENGTH = 6;

// Buffers of the formatters: a date or a time, and both joined by a blank.
constexpr int DATE_TEXT_SIZE = 32;
constexpr int DATETIME_TEXT_SIZE = 2 * DATE_TEXT_SIZE;

// The six bytes of a date in order, and a date made from six bytes (a
// catalogue column, a verb field).
void DateToBytes(PackedDate date, unsigned char* bytes);
PackedDate DateFromBytes(const unsigned char* bytes);

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

// Now in local time (LocalDate) or in UTC (GmtDate), each moved by its
// adjustment when one is set.
void LocalDate(PackedDate* date);
void GmtDate(PackedDate* date);
// Both of one reading of the clock, so that they name the same moment.
void LocalAndGmtDate(PackedDate* local, PackedDate* gmt);
// Adds the local adjustment, when one is set, to the date in place.
void AdjustLocalDate(PackedDate* date);
// Stores both adjustments in seconds in the server options (OPT_NO_TIME_ADJUST
// for none); nothing while the server options do not exist.
void SetTimeAdjust(int32_t local, int32_t utc);

// The calendar time of a date read as local time (daylight saving decided by
// the system); -1 when the date is no calendar date.
time_t ConvertToTimeT(PackedDate date);
// The local date of a calendar time.
PackedDate ConvertFromTimeT(time_t calendar);
// The date of a broken-down time (year since 1900, month 0-based).
PackedDate ConvertFromTM(const struct tm* broken);

// ---------------------------------------------------------------------------
// Comparison and arithmetic
// ---------------------------------------------------------------------------

// 1 when a is later than b, -1 when earlier, 0 when equal (year, month, day,
// hour, minute, second in this order).
int CmpDate(PackedDate a, PackedDate b);

// The date shifted by a count of units. Days and months keep the time; a
// shift by months cuts the day to the length of the month reached; seconds,
// minutes and hours carry into (or borrow from) the larger units. A negative
// count shifts the other way. A date before 1900-01-01 00:00:00 is held
// there; one after the last date of year byte 254 becomes the latest date.
// A month outside 1..12 or a day outside 1..31 stops the server (DATE002,
// DATE003).
PackedDate IncrDate(PackedDate date, int32_t days);
PackedDate DecrDate(PackedDate date, int32_t days);
PackedDate IncrMonths(PackedDate date, int32_t months);
PackedDate DecrMonths(PackedDate date, int32_t months);
PackedDate IncrHours(PackedDate date, int32_t hours);
PackedDate DecrHours(PackedDate date, int32_t hours);
PackedDate IncrMins(PackedDate date, int32_t minutes);
PackedDate DecrMins(PackedDate date, int32_t minutes);
PackedDate IncrSecs(PackedDate date, int32_t seconds);
PackedDate DecrSecs(PackedDate date, int32_t seconds);

// Days from `earlier` to `later`, on year, month and day only; 0 after a
// diagnostic when `later` is the earlier one. A bad month or day stops the
// server (DATE005, DATE006, DATE008, DATE009).
int32_t SubDate(PackedDate later, PackedDate earlier);
// Seconds between the two dates, never negative; -1 when either has year
// byte 0 or 255.
int64_t SecondsBetween(PackedDate a, PackedDate b);
// The length of a month (1..12) of a year given as its year byte; 0 for a
// month outside 1..12.
int DaysPerMonth(int year, int month);

// ---------------------------------------------------------------------------
// Checking and parsing
// ---------------------------------------------------------------------------

// 1 when the `length` bytes are a valid date and time: six bytes, month
// 1..12, day 1..month length, hour up to 23, minute and second up to 59;
// year byte 0 is valid only with `allowNull`, 255 only with `allowMax`.
int IsValidDateTime(const unsigned char* bytes, int length, int allowNull, int allowMax);
// A date text into year, month and day of `date`: "TODAY", "TODAY+n",
// "TODAY-n", "+n", "-n" (n of 1 to 4 digits, in days) or "MM/DD/YYYY" (year
// 1990..2100), in any case and with blanks around it. 0, or 1 on error.
int ParseDate(const char* text, PackedDate* date);
// A time text into hour, minute and second of `date`: "NOW", "NOW+h[:m]",
// "NOW-h[:m]", "+h[:m]", "-h[:m]" or "HH:MM[:SS]". A shift from now starts
// from the date already in `date` when it is a real date (and then updates
// the date too), else from today. 0, or 1 on error.
int ParseTime(const char* text, PackedDate* date);

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

// The date, the time, or both joined by one blank, in the server's date and
// time formats; each returns its buffer (DATE_TEXT_SIZE bytes, for both
// DATETIME_TEXT_SIZE).
char* FmtDate(PackedDate date, char* buffer);
char* FmtTime(PackedDate date, char* buffer);
char* FmtDateTime(PackedDate date, char* buffer);
// The date and time in the stream's formats (DATETIME_TEXT_SIZE bytes); an
// empty text for no date and the latest date. A null buffer stops the server
// (BADDATE01).
char* ShowDate(OutputStream* stream, PackedDate date, char* buffer);

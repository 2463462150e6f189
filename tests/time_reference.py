"""Whole Unix seconds of RFC 3339 date-times, written from the RFC's
date-time grammar for the tests: ASCII digits only, offsets up to 23:59
either way, years 0000 to 9999 of the proleptic Gregorian calendar, a
lower-case t or z accepted; a leap second reads as the last second of its
minute."""
import re

_RFC3339 = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?"
                      r"(?:[Zz]|([+-])([0-9]{2}):([0-9]{2}))")


def is_leap(year):
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


_MONTH_DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


def days_in_month(year, month):
    return 29 if month == 2 and is_leap(year) else _MONTH_DAYS[month - 1]


def days_from_civil(year, month, day):
    """Days from 1970-01-01 to a proleptic Gregorian date (any year)."""
    year -= month <= 2
    era = year // 400
    year_of_era = year - era * 400
    day_of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    return era * 146097 + day_of_era - 719468


def rfc3339_parts(text):
    """(Unix seconds with the fraction dropped, so floored; the fraction's
    digits, "" when there is none) or None."""
    if not isinstance(text, str):
        return None
    m = _RFC3339.fullmatch(text)
    if not m:
        return None
    year, month, day, hour, minute, second = int(m[1]), int(m[2]), int(m[3]), int(m[4]), int(m[5]), int(m[6])
    if not 1 <= month <= 12 or not 1 <= day <= days_in_month(year, month):
        return None
    if hour > 23 or minute > 59 or second > 60:
        return None
    shift = 0
    if m.group(8):
        off_hour, off_minute = int(m.group(9)), int(m.group(10))
        if off_hour > 23 or off_minute > 59:
            return None
        shift = (1 if m.group(8) == "+" else -1) * (off_hour * 3600 + off_minute * 60)
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + min(second, 59) - shift
    return seconds, (m.group(7) or ".")[1:]


def rfc3339_seconds(text):
    """Unix seconds (the fraction dropped, so floored) or None."""
    parts = rfc3339_parts(text)
    return parts[0] if parts else None


def civil_from_days(days):
    """The proleptic Gregorian (year, month, day) of a day count from 1970-01-01."""
    days += 719468
    era = days // 146097
    day_of_era = days - era * 146097
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    mp = (5 * day_of_year + 2) // 153
    day = day_of_year - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    return year_of_era + era * 400 + (month <= 2), month, day


def date_time_text(seconds):
    """The "YYYY-MM-DDTHH:MM:SS" of whole Unix seconds in UTC. A year outside
    0000 to 9999 is written with its sign (and is then no longer RFC 3339
    text)."""
    days, rest = divmod(seconds, 86400)
    year, month, day = civil_from_days(days)
    year_text = f"{year:04d}" if 0 <= year <= 9999 else (f"-{-year:04d}" if year < 0 else f"+{year}")
    return f"{year_text}-{month:02d}-{day:02d}T{rest // 3600:02d}:{rest % 3600 // 60:02d}:{rest % 60:02d}"


def utc_text(seconds):
    """RFC 3339 text of whole Unix seconds in UTC with Z (years 0000 to 9999)."""
    return date_time_text(seconds) + "Z"

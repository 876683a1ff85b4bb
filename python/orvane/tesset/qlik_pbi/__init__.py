"""Reading-and-translation core for moving Qlik Sense apps to Power BI."""

__version__ = "0.1.0"

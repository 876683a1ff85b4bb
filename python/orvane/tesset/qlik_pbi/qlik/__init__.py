"""Qlik-side readers: object definitions, expressions and load scripts."""

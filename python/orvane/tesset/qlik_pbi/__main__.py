"""python -m orvane.tesset.qlik_pbi: the qlik-pbi command line."""

from .cli import main

if __name__ == "__main__":
    main()

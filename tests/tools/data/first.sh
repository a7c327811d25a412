first_body()
{
    echo "first" # a comment
}
